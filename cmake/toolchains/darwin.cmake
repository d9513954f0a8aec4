# Darwin (macOS) from Linux, with Debian's clang and lld against a macOS SDK: the
# CMake APPLE branch, which builds the two programs on the system's IOKit and
# CoreFoundation. It compiles and links Mach-O executables; nothing here can run
# them. scripts/darwin-check uses it:
#   cmake -S . -B DIR -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/darwin.cmake \
#         -DCMAKE_OSX_SYSROOT=/path/MacOSX11.3.sdk -DCMAKE_OSX_ARCHITECTURES=x86_64 \
#         -DCMAKE_OSX_DEPLOYMENT_TARGET=10.13
# One architecture a build: x86_64 or arm64 (lld links no other).
set(CMAKE_SYSTEM_NAME Darwin)
if(NOT CMAKE_OSX_SYSROOT OR NOT IS_DIRECTORY "${CMAKE_OSX_SYSROOT}")
  message(FATAL_ERROR "darwin.cmake: set CMAKE_OSX_SYSROOT to an unpacked macOS SDK ('${CMAKE_OSX_SYSROOT}' is none)")
endif()
if(NOT CMAKE_OSX_ARCHITECTURES MATCHES "^(x86_64|arm64)$")
  message(FATAL_ERROR "darwin.cmake: set CMAKE_OSX_ARCHITECTURES to x86_64 or arm64, not '${CMAKE_OSX_ARCHITECTURES}'")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${CMAKE_OSX_ARCHITECTURES})

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
# The deployment target comes from CMAKE_OSX_DEPLOYMENT_TARGET (-mmacosx-version-min).
set(CMAKE_C_COMPILER_TARGET ${CMAKE_OSX_ARCHITECTURES}-apple-macos)
set(CMAKE_CXX_COMPILER_TARGET ${CMAKE_OSX_ARCHITECTURES}-apple-macos)
# clang finds ld64.lld by itself; the SDK's libc++ headers, not the machine's.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")

# Everything comes from the SDK; programs (the compiler, llvm-nm) from the machine.
set(CMAKE_FIND_ROOT_PATH ${CMAKE_OSX_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
