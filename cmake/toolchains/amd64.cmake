# 64-bit x86 as a target of its own, so that the static build's tests run
# like every other architecture's: under user-mode emulation, in an empty
# root that lends the program nothing of the build machine.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KESTRUNE_TRIPLET x86_64-linux-gnu)
set(KESTRUNE_QEMU qemu-x86_64-static)
set(KESTRUNE_DEB_ARCH amd64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
