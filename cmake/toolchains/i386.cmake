# 32-bit x86 Linux, with Debian's cross compiler (g++-i686-linux-gnu). Debian 12's
# g++-multilib cannot be installed beside the PowerPC cross compiler (they conflict),
# so this is the compiler that lets both targets be built on one machine.
#
# The binaries run natively with Debian's i386 multiarch runtime (libc6:i386,
# libstdc++6:i386). Where that cannot be installed at the machine's own versions,
# scripts/cross-test passes -DANCESTRIX_I386_CROSS_RUNTIME=ON: the binaries then
# load the cross compiler's own libraries, through its dynamic loader, and still
# run natively. It passes -DANCESTRIX_CROSS_ROOT=DIR when it has built expat or
# GoogleTest for the target itself.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

# The cross compiler's root, then "/" for the multiarch packages in /usr/lib/i386-linux-gnu.
set(CMAKE_FIND_ROOT_PATH ${ANCESTRIX_CROSS_ROOT} /usr/i686-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ANCESTRIX_CROSS_ROOT ANCESTRIX_I386_CROSS_RUNTIME)

if(ANCESTRIX_I386_CROSS_RUNTIME)
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--dynamic-linker=/usr/i686-linux-gnu/lib/ld-linux.so.2")
  set(CMAKE_BUILD_RPATH /usr/i686-linux-gnu/lib)
  # libstdc++ has no run path of its own, so its libm must already be loaded: every
  # program and library needs libm itself (the linker would drop an unused -lm).
  set(CMAKE_C_STANDARD_LIBRARIES_INIT "-Wl,--no-as-needed -lm")
  set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-Wl,--no-as-needed -lm")
endif()
