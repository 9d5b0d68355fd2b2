# A toolchain with MSVC's rules and no Windows SDK, for CMake builds of hosts
# against an unpacked bundle (tests/install/check_windows_bundle.sh): clang-cl
# and lld-link, freestanding as tests/msvc/build.sh builds, with the entry
# point and the msvcrt and KERNEL32 import libraries that build.sh made in
# $PB_MSVC_SUPPORT. $PB_MSVC_ARCH: x86_64 or i686. Read from the environment,
# which CMake's own test builds inherit.
set(CMAKE_SYSTEM_NAME Windows)
set(pb_arch $ENV{PB_MSVC_ARCH})
set(pb_support $ENV{PB_MSVC_SUPPORT})
if(pb_arch STREQUAL "x86_64")
    set(CMAKE_SYSTEM_PROCESSOR AMD64)
    set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
elseif(pb_arch STREQUAL "i686")
    set(CMAKE_SYSTEM_PROCESSOR X86)
    set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
else()
    message(FATAL_ERROR "PB_MSVC_ARCH must be x86_64 or i686, not '${pb_arch}'")
endif()
find_program(CMAKE_C_COMPILER NAMES clang-cl clang-cl-14 PATHS /usr/lib/llvm-14/bin REQUIRED)
find_program(CMAKE_LINKER NAMES lld-link lld-link-14 PATHS /usr/lib/llvm-14/bin REQUIRED)
find_program(CMAKE_MT NAMES llvm-mt llvm-mt-14 PATHS /usr/lib/llvm-14/bin)
find_program(CMAKE_RC_COMPILER NAMES llvm-rc llvm-rc-14 PATHS /usr/lib/llvm-14/bin)
set(CMAKE_C_FLAGS_INIT "/GS- /Zl /X /clang:-ffreestanding -I${CMAKE_CURRENT_LIST_DIR}/include")
# In the flags, which CMake's own test builds use too (its check of the
# compiler's ABI links no standard libraries); the SDK's libraries, which the
# Windows platform would name, are none.
set(CMAKE_EXE_LINKER_FLAGS_INIT "/entry:mainCRTStartup /manifest:no ${pb_support}/start.obj \
${pb_support}/msvcrt.lib ${pb_support}/kernel32.lib")
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "no SDK here")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
