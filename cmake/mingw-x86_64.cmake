# Cross build for Windows on x86_64 with MinGW-w64, its posix thread model:
# pbview.exe needs std::thread and std::mutex, which GCC 12's win32 model
# lacks. Everything is linked statically (CMakeLists.txt), winpthreads too, so
# the DLLs still import only KERNEL32 and msvcrt.
# Usage: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PB_MINGW_PREFIX x86_64-w64-mingw32)
set(PB_MINGW_THREADS posix)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
