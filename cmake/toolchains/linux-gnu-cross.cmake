# linux-gnu-cross.cmake - what the cross toolchain files share; they set QVR_CROSS_TRIPLE (the
# GNU triple of the compiler's name, e.g. i686-linux-gnu) and QVR_CROSS_PROCESSOR first, and
# QVR_CROSS_QEMU (the user-mode QEMU that runs the target's binaries) where the host cannot.
#
# The toolchain is the distribution's cross compiler (Debian: g++-<triple>), whose headers and
# libraries lie in <prefix>/<triple> next to <prefix>/bin/<triple>-g++. find_package and
# find_library look only there, so that the host's GoogleTest (built for the host) is not taken;
# tests/CMakeLists.txt then builds GoogleTest from QVR_GTEST_SOURCE_DIR for the target.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QVR_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${QVR_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QVR_CROSS_TRIPLE}-g++)

find_program(QVR_CROSS_CXX_PATH ${QVR_CROSS_TRIPLE}-g++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)
get_filename_component(QVR_CROSS_BIN_DIR ${QVR_CROSS_CXX_PATH} DIRECTORY)
get_filename_component(QVR_CROSS_PREFIX ${QVR_CROSS_BIN_DIR}/../${QVR_CROSS_TRIPLE} ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH ${QVR_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Executables (the program, the test binaries, the probes) are linked statically: they then start
# without the target's dynamic loader and libraries installed on the host (i686 runs directly on
# an x86-64 kernel, which has no 32-bit loader unless one is installed; the emulator needs no
# -L <sysroot>). The shared library is still built, and linked as usual.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Binaries of a foreign CPU run under user-mode QEMU: ctest and the test discovery start them
# through CMAKE_CROSSCOMPILING_EMULATOR, and the tests that spawn the program themselves get a
# wrapper script that does the same (cmake/cross_testing.cmake).
if(QVR_CROSS_QEMU AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QVR_QEMU_PATH ${QVR_CROSS_QEMU} REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QVR_QEMU_PATH} CACHE FILEPATH "Runs the target's binaries on this host")
endif()
