# 32-bit MIPS, little-endian: many home routers (OpenWrt's ramips boards and others).
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(KESTRUNE_TRIPLET mipsel-linux-gnu)
set(KESTRUNE_QEMU qemu-mipsel-static)
set(KESTRUNE_DEB_ARCH mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
