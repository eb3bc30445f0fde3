# s390x-linux-gnu.cmake - 64-bit big-endian IBM Z Linux with Debian's g++-s390x-linux-gnu, its
# binaries run under qemu-s390x:
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/s390x-linux-gnu.cmake
set(QVR_CROSS_TRIPLE s390x-linux-gnu)
set(QVR_CROSS_PROCESSOR s390x)
set(QVR_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
