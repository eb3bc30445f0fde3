# arm-linux-gnueabihf.cmake - 32-bit ARM Linux (hard float) with Debian's
# g++-arm-linux-gnueabihf, its binaries run under qemu-arm: a 32-bit target whose binaries run
# on a host that cannot start i686 ones (an x86-64 kernel without its 32-bit support).
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(QVR_CROSS_TRIPLE arm-linux-gnueabihf)
set(QVR_CROSS_PROCESSOR arm)
set(QVR_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
