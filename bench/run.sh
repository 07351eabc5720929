#!/bin/sh
# Runs the forwarding benchmarks and writes bench/RESULTS.md.
# Usage: sh bench/run.sh <build dir> [<shipped build dir> [<static build dir>]]
# (what `make bench` does)
# Extra options for the benchmark (e.g. BENCH_ARGS="--reps 1 --bulk-mib 256")
# go to it unchanged.
set -eu
BUILD=${1:-build}
SHIPPED=${2:-}
STATIC=${3:-}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac

cmake --build "$BUILD" --target kestrune-client kestrune-testserver kestrune-bench kestrune-bench-console \
  kestrune-bench-bursts kestrune-bench-floor -j "$(nproc)"

# The reference relays, the TLS terminator and wrapper and openssl come from
# Debian (scripts/install-deps.sh bench); installed only when missing, and
# without root the figures are taken without those that are.
sh "$ROOT/scripts/install-deps.sh" bench || echo "note: compared without the missing ones" >&2
find_bin() { command -v "$1" 2>/dev/null || { [ -x "/usr/sbin/$1" ] && echo "/usr/sbin/$1"; } || true; }

set -- --client "$BUILD/kestrune-client" --floor "$BUILD/bench/kestrune-bench-floor" \
  --out "$ROOT/bench/RESULTS.md"
# The shipped build's idle footprint, when it was built.
[ -n "$SHIPPED" ] && [ -x "$SHIPPED/kestrune-client" ] && set -- "$@" --shipped "$SHIPPED/kestrune-client"
# The fully static build, as a column of its own and with its idle footprint.
[ -n "$STATIC" ] && [ -x "$STATIC/kestrune-client" ] && set -- "$@" --static "$STATIC/kestrune-client"
# BEFORE=<binary of an earlier build> adds it as a column, measured in the same run.
[ -n "${BEFORE:-}" ] && set -- "$@" --before "$BEFORE"
HAPROXY=$(find_bin haproxy)
SOCAT=$(find_bin socat)
STUNNEL=$(find_bin stunnel4)
OPENSSL=$(find_bin openssl)
[ -n "$HAPROXY" ] && set -- "$@" --haproxy "$HAPROXY"
[ -n "$SOCAT" ] && set -- "$@" --socat "$SOCAT"
# TLS to the server: the client with serverTLS on, and the plain client
# behind stunnel, both through haproxy terminating TLS.
[ -n "$STUNNEL" ] && set -- "$@" --stunnel "$STUNNEL"
[ -n "$OPENSSL" ] && set -- "$@" --openssl "$OPENSSL"
# BENCH_REPS=N changes the number of repetitions (default 5).
[ -n "${BENCH_REPS:-}" ] && set -- "$@" --reps "$BENCH_REPS"
# shellcheck disable=SC2086
"$BUILD/bench/kestrune-bench" "$@" ${BENCH_ARGS:-}
{
  printf '\n## Console\n\n```\n'
  "$BUILD/bench/kestrune-bench-console"
  printf '```\n\n## Bursts\n\n'
  "$BUILD/bench/kestrune-bench-bursts" --client "$BUILD/kestrune-client" \
    --testserver "$BUILD/tools/testserver/kestrune-testserver" | tee /dev/stderr
  printf '\n'
  cat "$ROOT/bench/results-notes.md"
  # The console page's figures come from a separate browser run
  # (bench/console_page/bench.js); they are carried over as they stand.
  if [ -f "$ROOT/bench/console_page/results.md" ]; then
    printf '\n'
    cat "$ROOT/bench/console_page/results.md"
  fi
  # Likewise the last soak run (`make soak`).
  if [ -f "$ROOT/bench/soak-results.md" ]; then
    printf '\n'
    cat "$ROOT/bench/soak-results.md"
  fi
  # Likewise the large control message and the fuzzing figures.
  for f in control_message/results.md fuzz_results.md; do
    if [ -f "$ROOT/bench/$f" ]; then
      printf '\n'
      cat "$ROOT/bench/$f"
    fi
  done
} >> "$ROOT/bench/RESULTS.md"
echo "wrote bench/RESULTS.md"
