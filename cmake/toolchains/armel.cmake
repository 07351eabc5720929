# 32-bit ARM without hardware floating point (ARMv5 NAS boxes and routers).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KESTRUNE_TRIPLET arm-linux-gnueabi)
set(KESTRUNE_QEMU qemu-arm-static)
set(KESTRUNE_DEB_ARCH armel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
