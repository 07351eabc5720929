#!/bin/sh
# Installs the Debian packages the build and the tests need, only those that
# are missing (see Usage below; "fuzz" adds clang for `make fuzz`).
set -eu
# Usage: install-deps.sh [build|test|package|static|fuzz|cross ARCH]. `build` (the default) is what building
# and running the client needs: compiler, Boost, libsystemd (readiness and
# watchdog), OpenSSL (TLS to the server). `test` adds what the tests need: GoogleTest; nftables and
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
# What a static build for an architecture needs: no libsystemd.
static_pkgs() {
  echo "cmake g++ make pkg-config libboost1.81-dev $(compiler "$1")"
}
if [ "${1:-build}" = test ]; then
  PKGS="$PKGS libgtest-dev libgmock-dev nftables iproute2 dpkg-dev fakeroot lintian systemd curl
    shellcheck python3-prometheus-client chromium nodejs npm fonts-noto-cjk tinyproxy microsocks
    haproxy openssl buildah podman runc"
# `make package` (argument "package"): dpkg-shlibdeps computes the .deb's Depends.
elif [ "${1:-}" = package ]; then
  PKGS="$PKGS dpkg-dev"
# `make static` (arguments "static ARCH"): no libsystemd; for another
# architecture, its cross compiler. Boost's headers are the same on every
# architecture: the native package serves.
elif [ "${1:-}" = static ]; then
  PKGS=$(static_pkgs "${2:-amd64}")
# `make image` (argument "image"): buildah builds the image FROM scratch.
elif [ "${1:-}" = image ]; then
  PKGS="buildah"
# `make fuzz` (argument "fuzz"): clang with libFuzzer and its sanitizers.
elif [ "${1:-}" = fuzz ]; then
  PKGS="clang-16 libclang-rt-16-dev"
# Another architecture (arguments "cross arm64" or "cross armhf"): Debian's
# cross compiler, that architecture's development packages of the same
# libraries, GoogleTest for its unit tests, qemu to run them, and what the
# packaging needs (dpkg-shlibdeps reads the foreign libraries).
elif [ "${1:-}" = cross ] && [ "${3:-}" = static ]; then
  # A static build and its tests under emulation (arguments "cross ARCH
  # static"): the cross compiler and qemu; GoogleTest comes from the sources
  # the native package ships, nothing of the target's own packages.
  PKGS="$(static_pkgs "$2") libgtest-dev qemu-user-static"
elif [ "${1:-}" = cross ]; then
  arch="${2:?usage: install-deps.sh cross arm64|armhf}"
  PKGS="$PKGS dpkg-dev fakeroot lintian qemu-user-static crossbuild-essential-$arch
    libboost1.81-dev:$arch libsystemd-dev:$arch libssl-dev:$arch libgtest-dev:$arch"
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    [ "$(id -u)" = 0 ] || { echo "dpkg needs the architecture $arch (run as root)" >&2; exit 1; }
    dpkg --add-architecture "$arch"
  fi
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
[ -z "$missing" ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "missing packages:$missing (run as root or install them yourself)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -qq
apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $missing
# The tests start their own proxy and terminator; the tinyproxy Debian's
# package enables on port 8888, and the haproxy it enables with an empty
# configuration, have no business running on this machine.
for service in tinyproxy haproxy; do
  case " $missing " in
  *" $service "*) systemctl disable --now "$service.service" >/dev/null 2>&1 || true ;;
  esac
done
