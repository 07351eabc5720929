# 32-bit MIPS, big-endian: many home routers (OpenWrt's ath79 boards and
# others). Debian builds no packages for it any more, only the cross
# compiler: the build is static, takes Boost's headers from the build
# machine and has no OpenSSL, so no TLS.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(KESTRUNE_TRIPLET mips-linux-gnu)
set(KESTRUNE_QEMU qemu-mips-static)
set(KESTRUNE_DEB_ARCH mips)
set(KESTRUNE_DEBIAN_PACKAGES OFF)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
