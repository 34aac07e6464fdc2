# Cross build for macOS with Zig 0.11.0, locked in packaging/macos (npm ci there brings it): its
# clang with the macOS libc headers it bundles, libc++ linked in statically, so that the tools
# import nothing but /usr/lib/libSystem.B.dylib. WS_MACOS_ARCH is aarch64 or x86_64 (presets
# macos-arm64 and macos-x86_64); `make macos` joins the two into universal tools.
set(CMAKE_SYSTEM_NAME Darwin)
if(NOT WS_MACOS_ARCH MATCHES "^(aarch64|x86_64)$")
  message(FATAL_ERROR "WS_MACOS_ARCH must be aarch64 or x86_64, not '${WS_MACOS_ARCH}'")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${WS_MACOS_ARCH})
# The check builds of try_compile read this file again and need the architecture too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WS_MACOS_ARCH)

# CMake takes one program for each tool, not `zig cc -target ...`: these are that script under
# each name.
set(ws_zig_tools ${CMAKE_CURRENT_LIST_DIR}/zig-macos)
set(CMAKE_C_COMPILER ${ws_zig_tools}/${WS_MACOS_ARCH}-macos-cc)
set(CMAKE_CXX_COMPILER ${ws_zig_tools}/${WS_MACOS_ARCH}-macos-c++)
set(CMAKE_AR ${ws_zig_tools}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${ws_zig_tools}/ranlib CACHE FILEPATH "")

# No Apple SDK: no sysroot to look for, and nothing to find outside the toolchain.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Without the debug map: the toolchain's libc++ brings stabs naming its cache's and our objects'
# paths and times even at -g0, and they would change the tools' bytes, UUID and signature from one
# build folder to the next.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-S")
