#!/bin/sh
# Installs the pinned test dependencies (npm ci) when node_modules is missing
# or older than the lock file; otherwise does nothing. Never downloads a
# browser: the tests drive the system's Chromium.
set -eu
cd "$(dirname "$0")"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi
