# A cross build with Debian's own toolchain and that architecture's
# multiarch development packages (scripts/install-deps.sh cross ARCH).
# Included by the per-architecture files, which set KESTRUNE_TRIPLET,
# KESTRUNE_QEMU and KESTRUNE_DEB_ARCH (the package's architecture) first,
# and KESTRUNE_DEBIAN_PACKAGES OFF for an architecture Debian 12 builds no
# packages for.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KESTRUNE_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KESTRUNE_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KESTRUNE_TRIPLET})

# Libraries and headers of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KESTRUNE_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KESTRUNE_TRIPLET}/pkgconfig:/usr/share/pkgconfig)

# A static build's OpenSSL: the target's own headers and static libraries,
# unpacked by scripts/install-deps.sh (static ARCH) into a directory of
# their own. None for amd64, whose static build takes the build machine's,
# nor for an architecture Debian builds no packages for.
if(EXISTS /opt/kestrune-openssl/${KESTRUNE_DEB_ARCH}/lib/libcrypto.a)
  set(KESTRUNE_STATIC_OPENSSL /opt/kestrune-openssl/${KESTRUNE_DEB_ARCH})
endif()

# Test programs run under user-mode emulation; multiarch puts the target's
# dynamic loader and libraries where the emulated program looks for them.
set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRUNE_QEMU})

# Boost is used for its headers, which are the same on every architecture:
# where the target has no Boost package of its own (an architecture Debian
# no longer builds), the build machine's serves.
if(NOT EXISTS /usr/lib/${KESTRUNE_TRIPLET}/cmake/Boost-1.81.0)
  file(GLOB KESTRUNE_HOST_BOOST /usr/lib/*/cmake/Boost-1.81.0)
  list(GET KESTRUNE_HOST_BOOST 0 Boost_DIR)
endif()
