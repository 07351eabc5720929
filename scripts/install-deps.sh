#!/bin/sh
# Installs the Debian packages the build and the tests need, only those that
# are missing (see Usage below; "fuzz" adds clang for `make fuzz`).
set -eu
# Usage: install-deps.sh [build|test|package|fuzz]. `build` (the default) is what building
# and running the client needs: compiler, Boost, libsystemd (readiness and
# watchdog). `test` adds what the tests need: GoogleTest; nftables and
# iproute2 (ip, tc, ss) for the network tests; dpkg-dev,
# fakeroot, systemd (systemd-analyze) and curl for the packaging test;
# python3-prometheus-client's parser for the metrics test; chromium, node, npm
# and CJK fonts for the browser tests; tinyproxy (HTTP CONNECT) and microsocks
# (SOCKS5) for the tests that reach the server through a proxy.
PKGS="cmake g++ make pkg-config libboost1.81-dev libboost-json1.81-dev libsystemd-dev"
if [ "${1:-build}" = test ]; then
  PKGS="$PKGS libgtest-dev libgmock-dev nftables iproute2 dpkg-dev fakeroot systemd curl
    python3-prometheus-client chromium nodejs npm fonts-noto-cjk tinyproxy microsocks"
# `make package` (argument "package"): dpkg-shlibdeps computes the .deb's Depends.
elif [ "${1:-}" = package ]; then
  PKGS="$PKGS dpkg-dev"
# `make fuzz` (argument "fuzz"): clang with libFuzzer and its sanitizers.
elif [ "${1:-}" = fuzz ]; then
  PKGS="clang-16 libclang-rt-16-dev"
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
apt-get update -qq
apt-get install -y -qq --no-install-recommends $missing
