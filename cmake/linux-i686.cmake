# The Linux build for 32-bit x86 on an x86-64 machine: gcc -m32 (gcc-multilib,
# g++-multilib). Not a cross build to CMake, so the tests are built and run as
# in the native build; scripts/test-i686 runs them under qemu-i386.
# Usage: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i686.cmake
#              [-DPB_I686_FPMATH=sse] [-DCMAKE_PREFIX_PATH=<a GoogleTest built with -m32>]
# x87 arithmetic is i686's default; PB_I686_FPMATH=sse computes doubles in SSE2
# registers instead (-msse2 -mfpmath=sse).
set(PB_I686_FLAGS "-m32")
if(PB_I686_FPMATH STREQUAL "sse")
    string(APPEND PB_I686_FLAGS " -msse2 -mfpmath=sse")
endif()
set(CMAKE_C_FLAGS_INIT "${PB_I686_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${PB_I686_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
# Only 32-bit libraries will do: look in the i386 multiarch folders.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
