# Cross build for 64-bit boards (Raspberry Pi 3/4/5 with a 64-bit OS):
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain/arm64.cmake
set(LYRD_TARGET_ARCH arm64)
set(LYRD_TARGET_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(LYRD_TARGET_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/Debian.cmake)
