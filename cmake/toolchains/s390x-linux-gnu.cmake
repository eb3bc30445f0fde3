# s390x-linux-gnu.cmake - 64-bit big-endian IBM Z Linux with Debian's g++-s390x-linux-gnu:
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/s390x-linux-gnu.cmake
# Binaries run under user-mode QEMU; ctest and the test discovery start them through
# CMAKE_CROSSCOMPILING_EMULATOR, and the tests that spawn the program themselves get a wrapper
# script that does the same (tests/CMakeLists.txt).
set(QVR_CROSS_TRIPLE s390x-linux-gnu)
set(QVR_CROSS_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QVR_QEMU_S390X qemu-s390x REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QVR_QEMU_S390X} CACHE FILEPATH "Runs the target's binaries on this host")
endif()
