# 32-bit big-endian PowerPC Linux, with Debian's cross compiler (g++-powerpc-linux-gnu).
# The binaries run under qemu-user; CTest and the tests that spawn the tool put
# CMAKE_CROSSCOMPILING_EMULATOR in front of them. Used by scripts/cross-test powerpc,
# which also builds expat and GoogleTest for the target and passes
# -DANCESTRIX_CROSS_ROOT=DIR, the prefix they are installed in.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(CMAKE_C_COMPILER powerpc-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER powerpc-linux-gnu-g++)

# Darwin's PowerPC ABI has a signed char, Linux's an unsigned one: build what the
# Darwin deliverable would be.
set(CMAKE_C_FLAGS_INIT -fsigned-char)
set(CMAKE_CXX_FLAGS_INIT -fsigned-char)

# Libraries and headers come from the target's own root only, never from this machine's.
set(CMAKE_FIND_ROOT_PATH ${ANCESTRIX_CROSS_ROOT} /usr/powerpc-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ANCESTRIX_CROSS_ROOT)

find_program(ANCESTRIX_QEMU_PPC qemu-ppc REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ANCESTRIX_QEMU_PPC} -L /usr/powerpc-linux-gnu)
