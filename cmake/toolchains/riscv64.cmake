# 64-bit RISC-V boards. Debian 12 builds no packages for it, only the cross
# compiler: the build is static, without OpenSSL, so without TLS.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(KESTRUNE_TRIPLET riscv64-linux-gnu)
set(KESTRUNE_QEMU qemu-riscv64-static)
set(KESTRUNE_DEB_ARCH riscv64)
set(KESTRUNE_DEBIAN_PACKAGES OFF)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
