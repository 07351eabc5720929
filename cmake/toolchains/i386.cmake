# 32-bit x86 (old PCs and thin clients).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KESTRUNE_TRIPLET i686-linux-gnu)
set(KESTRUNE_QEMU qemu-i386-static)
set(KESTRUNE_DEB_ARCH i386)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
