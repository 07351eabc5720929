# 64-bit ARM (Raspberry Pi 3/4/5 with a 64-bit system, most ARM NAS and TV boxes).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KESTRUNE_TRIPLET aarch64-linux-gnu)
set(KESTRUNE_QEMU qemu-aarch64-static)
set(KESTRUNE_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
