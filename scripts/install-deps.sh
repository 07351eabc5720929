#!/bin/sh
# Installs the Debian packages the build and the tests need, only those that
# are missing. Chromium, Node.js and npm run the console page's browser tests;
# the CJK fonts let Chromium draw the page's Chinese texts in screenshots.
set -eu
PKGS="cmake g++ make libboost1.81-dev libboost-json1.81-dev libgtest-dev libgmock-dev nftables chromium nodejs npm fonts-noto-cjk"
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
