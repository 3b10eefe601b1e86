# Cross build for 32-bit boards (BeagleBone, Raspberry Pi 2 and later with a
# 32-bit OS):
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain/armhf.cmake
set(LYRD_TARGET_ARCH armhf)
set(LYRD_TARGET_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(LYRD_TARGET_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/Debian.cmake)
