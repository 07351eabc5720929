# 64-bit RISC-V boards.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(KESTRUNE_TRIPLET riscv64-linux-gnu)
set(KESTRUNE_QEMU qemu-riscv64-static)
set(KESTRUNE_DEB_ARCH riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
