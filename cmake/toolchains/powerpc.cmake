# 32-bit big-endian PowerPC Linux, with Debian's cross compiler (g++-powerpc-linux-gnu).
# The binaries run under qemu-user; CTest and the tests that spawn the tool put
# CMAKE_CROSSCOMPILING_EMULATOR in front of them. Used by scripts/cross-test powerpc,
# which also builds expat and GoogleTest for the target and passes
# -DANCESTRIX_CROSS_ROOT=DIR, the prefix they are installed in.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(CMAKE_C_COMPILER powerpc-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER powerpc-linux-gnu-g++)

# The target's own ABI, char unsigned included: the x86 builds have a signed char,
# so the suite runs, with the same expected output, under both.

# Libraries and headers come from the target's own root only, never from this machine's.
set(CMAKE_FIND_ROOT_PATH ${ANCESTRIX_CROSS_ROOT} /usr/powerpc-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ANCESTRIX_CROSS_ROOT)

find_program(ANCESTRIX_QEMU_PPC qemu-ppc REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ANCESTRIX_QEMU_PPC} -L /usr/powerpc-linux-gnu)
