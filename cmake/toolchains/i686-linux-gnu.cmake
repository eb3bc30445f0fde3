# i686-linux-gnu.cmake - 32-bit x86 Linux with Debian's g++-i686-linux-gnu:
#   cmake -S . -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-linux-gnu.cmake
# An x86-64 kernel runs the (static) binaries directly, so no emulator is set and ctest runs
# everything as is.
set(QVR_CROSS_TRIPLE i686-linux-gnu)
set(QVR_CROSS_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
