#!/bin/sh
# Installs the Debian packages the build and the tests need, only those that
# are missing; with the argument "fuzz", those of the fuzz targets instead.
set -eu
# Build: compiler, Boost, GoogleTest, libsystemd (readiness and watchdog).
# Tests: nftables; the packaging test needs dpkg-dev, fakeroot, systemd
# (systemd-analyze) and curl; the browser tests need chromium, node, npm and
# CJK fonts for the screenshots.
PKGS="cmake g++ make pkg-config libboost1.81-dev libboost-json1.81-dev libgtest-dev libgmock-dev
  libsystemd-dev nftables dpkg-dev fakeroot systemd curl chromium nodejs npm fonts-noto-cjk"
# `make fuzz` (argument "fuzz"): clang with libFuzzer and its sanitizers.
if [ "${1:-}" = fuzz ]; then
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
