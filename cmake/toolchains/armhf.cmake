# 32-bit ARM with hardware floating point (ARMv7: older Raspberry Pis and
# boards with a 32-bit system).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KESTRUNE_TRIPLET arm-linux-gnueabihf)
set(KESTRUNE_QEMU qemu-arm-static)
set(KESTRUNE_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
