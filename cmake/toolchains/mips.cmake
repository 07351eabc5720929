# 32-bit MIPS, big-endian: many home routers (OpenWrt's ath79 boards and
# others). Debian builds no packages for it any more, only the cross
# compiler: the build is static and takes Boost's headers from the build
# machine.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(KESTRUNE_TRIPLET mips-linux-gnu)
set(KESTRUNE_QEMU qemu-mips-static)
set(KESTRUNE_DEB_ARCH mips)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
