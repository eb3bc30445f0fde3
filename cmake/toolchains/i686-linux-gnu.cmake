# i686-linux-gnu.cmake - 32-bit x86 Linux with Debian's g++-i686-linux-gnu:
#   cmake -S . -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-linux-gnu.cmake
# An x86-64 kernel with its 32-bit support on runs the (static) binaries directly, so no emulator
# is set and ctest runs everything as is. Where that support is off, the binaries do not start:
# scripts/ci_cross.sh then checks the build alone and says so.
set(QVR_CROSS_TRIPLE i686-linux-gnu)
set(QVR_CROSS_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
