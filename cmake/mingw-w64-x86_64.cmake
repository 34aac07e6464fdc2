# Cross build for 64-bit Windows with Debian's mingw-w64 (packages g++-mingw-w64-x86-64-posix and
# binutils-mingw-w64-x86-64). The -posix compilers carry std::thread and std::timed_mutex, which
# the win32-threads variant lacks.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(WS_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${WS_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WS_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${WS_MINGW_PREFIX}-windres)
set(CMAKE_AR ${WS_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${WS_MINGW_PREFIX}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${WS_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything linked in, the winpthreads runtime included: a user double-clicks the .exe on a
# machine that has no mingw DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
