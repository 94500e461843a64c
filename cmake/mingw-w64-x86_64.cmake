# Cross-building for 64-bit Windows with Debian's MinGW-w64 toolchain (posix threads variant, which
# std::thread and std::mutex need). MONITOR_WIN_PREFIX is where scripts/cross-windows.sh installs
# the Windows builds of the dependencies; nothing is looked up on the build machine's own paths.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT MONITOR_WIN_PREFIX AND DEFINED ENV{MONITOR_WIN_PREFIX})
  set(MONITOR_WIN_PREFIX "$ENV{MONITOR_WIN_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${MONITOR_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Try-compile checks run in fresh projects: hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MONITOR_WIN_PREFIX)

# Windows 10 APIs (Asio asks for a target version); big objects for Beast's templates; one
# self-contained .exe: the C and C++ runtimes and winpthread linked in.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -Wa,-mbig-obj")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
