# Cross build for Windows on i686 with MinGW-w64 (the win32 thread model, so no
# pthreads runtime is pulled in). Usage: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(PB_MINGW_PREFIX i686-w64-mingw32)
set(PB_MINGW_THREADS win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
