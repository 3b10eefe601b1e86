# What the boards' toolchain files share: Debian's cross compiler for the
# target (crossbuild-essential-<arch>), the target's libraries from the root
# scripts/make-sysroot makes, pkg-config reading that root's .pc files, and
# qemu-user running the target's programs (tests, test discovery) over it.
#
# The root: -DLYRD_SYSROOT=, else $LYRD_SYSROOTS/<arch>, else
# /var/cache/lyrd/sysroots/<arch>.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${LYRD_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${LYRD_TARGET_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${LYRD_TARGET_TRIPLET})

if(NOT LYRD_SYSROOT)
  if(DEFINED ENV{LYRD_SYSROOTS})
    set(LYRD_SYSROOT $ENV{LYRD_SYSROOTS}/${LYRD_TARGET_ARCH})
  else()
    set(LYRD_SYSROOT /var/cache/lyrd/sysroots/${LYRD_TARGET_ARCH})
  endif()
endif()
if(NOT EXISTS ${LYRD_SYSROOT}/usr/lib/${LYRD_TARGET_TRIPLET})
  message(FATAL_ERROR "No ${LYRD_TARGET_ARCH} root at ${LYRD_SYSROOT}: make it with "
    "'bash scripts/make-sysroot ${LYRD_TARGET_ARCH}' (or scripts/install-deps)")
endif()
set(CMAKE_SYSROOT ${LYRD_SYSROOT})
# try_compile projects read this file again: hand them the root found here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LYRD_SYSROOT)

# No debug information by default: the package strips it anyway, and
# leaving it out takes a third off the compile time of a board's tree.
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -DNDEBUG" CACHE STRING "Flags of a RelWithDebInfo build")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -DNDEBUG" CACHE STRING "Flags of a RelWithDebInfo build")

# Programs of the build machine; libraries, headers and packages of the target.
set(CMAKE_FIND_ROOT_PATH ${LYRD_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GraphicsMagick keeps its .pc files outside the architecture's folder.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${LYRD_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
  "${LYRD_SYSROOT}/usr/lib/${LYRD_TARGET_TRIPLET}/pkgconfig:${LYRD_SYSROOT}/usr/lib/pkgconfig:${LYRD_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test binaries (and gtest's discovery of their cases) run under qemu-user
# with the root as the target's file system.
# Cached: scripts/run-tests and the system tests' harness read it there.
find_program(LYRD_QEMU ${LYRD_TARGET_QEMU})
if(LYRD_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${LYRD_QEMU};-L;${LYRD_SYSROOT}" CACHE STRING
    "How this machine runs the target's programs")
endif()
