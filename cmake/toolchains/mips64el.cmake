# 64-bit MIPS, little-endian (some routers and boards).
set(CMAKE_SYSTEM_PROCESSOR mips64el)
set(KESTRUNE_TRIPLET mips64el-linux-gnuabi64)
set(KESTRUNE_QEMU qemu-mips64el-static)
set(KESTRUNE_DEB_ARCH mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
