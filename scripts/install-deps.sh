#!/bin/sh
# Installs the Debian packages the build and the tests need, only those that
# are missing (see Usage below; "fuzz" adds clang for `make fuzz`).
set -eu
# Usage: install-deps.sh [build|test|bench|package|static ARCH|image|fuzz|cross ARCH [static]].
# `build` (the default) is what building and running the client needs:
# compiler, Boost, libsystemd (readiness and watchdog), OpenSSL (TLS to the
# server). `test` adds what the tests need: GoogleTest; nftables and
# iproute2 (ip, tc, ss) for the network tests; dpkg-dev, fakeroot,
# lintian, systemd (systemd-analyze) and curl for the packaging test; the
# linter that checks the OpenWrt service script;
# python3-prometheus-client's parser for the metrics test; chromium, node, npm
# and CJK fonts for the browser tests; tinyproxy (HTTP CONNECT) and microsocks
# (SOCKS5) for the tests that reach the server through a proxy; haproxy
# (terminating TLS in front of the test server) and openssl (making the
# tests' certificates and pins) for the TLS tests; buildah, podman and runc
# for the container image's test.
PKGS="cmake g++ make pkg-config libboost1.81-dev libsystemd-dev libssl-dev"
# The GNU triplet of a Debian architecture: its cross compiler is
# g++-<triplet>, which brings the target's C and C++ libraries, static ones
# included.
triplet() {
  case $1 in
  amd64) echo x86_64-linux-gnu ;;
  i386) echo i686-linux-gnu ;;
  armel) echo arm-linux-gnueabi ;;
  armhf) echo arm-linux-gnueabihf ;;
  arm64) echo aarch64-linux-gnu ;;
  mips64el) echo mips64el-linux-gnuabi64 ;;
  *) echo "$1-linux-gnu" ;;
  esac
}
# The compiler package for an architecture: the build machine's own for
# amd64, Debian's cross compiler for the others.
compiler() {
  if [ "$1" = amd64 ]; then echo g++; else echo "g++-$(triplet "$1")"; fi
}
# Whether Debian 12 builds its packages for an architecture: for big-endian
# MIPS and RISC-V it has only the cross compiler.
has_packages() {
  case $1 in
  amd64 | i386 | arm64 | armhf | armel | mipsel | mips64el) return 0 ;;
  *) return 1 ;;
  esac
}
# apt lists and dpkg installs another architecture's packages (multiarch)
# only once dpkg has been told of that architecture.
add_architecture() {
  if [ "$1" != amd64 ] && ! dpkg --print-foreign-architectures | grep -qx "$1"; then
    [ "$(id -u)" = 0 ] || { echo "dpkg needs the architecture $1 (run as root)" >&2; exit 1; }
    dpkg --add-architecture "$1"
  fi
}
# What a static build for an architecture needs: no libsystemd. OpenSSL's
# static libraries (TLS to the server) are the build machine's own for
# amd64; another architecture's come from unpack_openssl below.
static_pkgs() {
  ssl=""
  [ "$1" != amd64 ] || ssl=libssl-dev
  echo "cmake g++ make pkg-config libboost1.81-dev $(compiler "$1") $ssl"
}
# Another architecture's OpenSSL for its static build: the headers and
# static libraries of that architecture's libssl-dev, unpacked into
# /opt/kestrune-openssl/<arch> (where cmake/toolchains/debian-cross.cmake
# points the static build), not installed beside the build machine's own:
# multiarch installs a library's development package in one version for
# every architecture, and Debian 12's long-term updates come only for
# amd64, i386, arm64 and armhf, so the others' package is older. Taken again
# when apt offers a version other than the one unpacked.
OPENSSL_DIR=/opt/kestrune-openssl
unpack_openssl() {
  dir=$OPENSSL_DIR/$1
  have=$(cat "$dir/version" 2>/dev/null || true)
  want=$(apt-cache policy "libssl-dev:$1" 2>/dev/null | sed -n 's/^ *Candidate: //p')
  case $want in "" | "(none)") want=$have ;; esac
  [ -z "$have" ] || [ "$have" != "$want" ] || return 0
  if [ "$(id -u)" != 0 ]; then
    [ -n "$have" ] || { echo "missing: OpenSSL for $1 in $dir (run as root)" >&2; exit 1; }
    echo "$dir holds OpenSSL $have, apt offers $want: run as root to take it" >&2
    return 0
  fi
  add_architecture "$1"
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # apt downloads as its own user.
  chown _apt "$work" 2>/dev/null || true
  (cd "$work" && apt-get -qq download "libssl-dev:$1")
  dpkg-deb -x "$work"/libssl-dev_*.deb "$work/deb"
  mkdir -p "$work/new/include/openssl" "$work/new/lib" "$OPENSSL_DIR"
  # The architecture's own configuration.h and opensslconf.h join the
  # common headers.
  cp "$work"/deb/usr/include/openssl/*.h "$work"/deb/usr/include/*/openssl/*.h \
    "$work/new/include/openssl/"
  cp "$work"/deb/usr/lib/*/libssl.a "$work"/deb/usr/lib/*/libcrypto.a "$work/new/lib/"
  dpkg-deb -f "$work"/libssl-dev_*.deb Version >"$work/new/version"
  rm -rf "$dir"
  mv "$work/new" "$dir"
  echo "OpenSSL $(cat "$dir/version") for $1 in $dir"
}
openssl_arch=""
if [ "${1:-build}" = test ]; then
  PKGS="$PKGS libgtest-dev libgmock-dev nftables iproute2 dpkg-dev fakeroot lintian systemd curl
    shellcheck python3-prometheus-client chromium nodejs npm fonts-noto-cjk tinyproxy microsocks
    haproxy openssl buildah podman runc"
# `make bench` (argument "bench"): the reference relays the forwarding
# figures are compared with (haproxy, socat); haproxy again terminating TLS
# in front of the harness's server, stunnel4 (the TLS wrapper a client
# without TLS of its own would need) and openssl (the run's certificates)
# for the TLS figures.
elif [ "${1:-}" = bench ]; then
  PKGS="haproxy socat stunnel4 openssl"
# `make package` (argument "package"): dpkg-shlibdeps computes the .deb's Depends.
elif [ "${1:-}" = package ]; then
  PKGS="$PKGS dpkg-dev"
# `make static` (arguments "static ARCH"): no libsystemd; for another
# architecture, its cross compiler and, where Debian builds it, its OpenSSL
# (unpack_openssl). Boost's headers are the same on every architecture: the
# native package serves.
elif [ "${1:-}" = static ]; then
  PKGS=$(static_pkgs "${2:-amd64}")
  openssl_arch=${2:-amd64}
# `make image` (argument "image"): buildah builds the image FROM scratch;
# the image carries the build machine's trusted roots (ca-certificates) for
# TLS to the server.
elif [ "${1:-}" = image ]; then
  PKGS="buildah ca-certificates"
# `make fuzz` (argument "fuzz"): clang with libFuzzer and its sanitizers.
elif [ "${1:-}" = fuzz ]; then
  PKGS="clang-16 libclang-rt-16-dev"
# A static build and its tests under emulation (arguments "cross ARCH
# static"): what `make static` needs, and qemu; GoogleTest comes from the
# sources the native package ships.
elif [ "${1:-}" = cross ] && [ "${3:-}" = static ]; then
  PKGS="$(static_pkgs "$2") libgtest-dev qemu-user-static"
  openssl_arch=$2
# Another architecture (arguments "cross arm64" or "cross armhf"): Debian's
# cross compiler, that architecture's development packages of the same
# libraries, GoogleTest for its unit tests, qemu to run them, and what the
# packaging needs (dpkg-shlibdeps reads the foreign libraries).
elif [ "${1:-}" = cross ]; then
  arch="${2:?usage: install-deps.sh cross arm64|armhf}"
  PKGS="$PKGS dpkg-dev fakeroot lintian qemu-user-static crossbuild-essential-$arch
    libboost1.81-dev:$arch libsystemd-dev:$arch libssl-dev:$arch libgtest-dev:$arch"
  add_architecture "$arch"
fi
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
# A Node.js installed from elsewhere brings its own npm, which Debian's npm
# package cannot be installed beside; either command on the path will do.
for tool in nodejs:node npm:npm; do
  if command -v "${tool#*:}" >/dev/null 2>&1; then
    missing=$(echo "$missing" | sed "s/ ${tool%%:*}\b//")
  fi
done
export DEBIAN_FRONTEND=noninteractive
if [ -n "$missing" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "missing packages:$missing (run as root or install them yourself)" >&2
    exit 1
  fi
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $missing
  # The tests and the benchmarks start their own proxy and terminator; the
  # tinyproxy Debian's package enables on port 8888, and the haproxy it
  # enables with an empty configuration, have no business running on this
  # machine. (stunnel4's service runs nothing without a configuration.)
  for service in tinyproxy haproxy; do
    case " $missing " in
    *" $service "*) systemctl disable --now "$service.service" >/dev/null 2>&1 || true ;;
    esac
  done
fi
# A static build for an architecture Debian 12 has no packages for (mips,
# riscv64) is made without TLS.
if [ "$openssl_arch" != amd64 ] && has_packages "$openssl_arch"; then
  unpack_openssl "$openssl_arch"
fi
