#!/bin/sh
# Runs every fuzz target of build dir $1 for $2 seconds (default 60) on a
# working copy of its committed seeds, with its dictionary when it has one.
# Stops at the first target that finds something (its crash file is left in
# the build dir) and prints each target's final figures: executions per
# second, cov and ft.
set -eu
build=$(cd "$1" && pwd)
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
stats=$build/fuzz-stats.txt
: >"$stats"
for target in control_stream config_load udp_frame options console_request; do
  work=$build/corpus/$target
  mkdir -p "$work"
  cp "$here/corpus/$target/"* "$work/"
  log=$build/fuzz-$target.log
  dict=""
  [ -f "$here/$target.dict" ] && dict="-dict=$here/$target.dict"
  echo "fuzzing $target for ${seconds}s"
  if ! (cd "$build" && "./fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 $dict "$work" \
      >"$log" 2>&1); then
    tail -n 60 "$log"
    echo "fuzz_$target found a fault; see $log" >&2
    exit 1
  fi
  execs=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  cov=$(echo "$last" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
  ft=$(echo "$last" | sed -n 's/.*ft: \([0-9]*\).*/\1/p')
  echo "$target execs/s=$execs cov=$cov ft=$ft" | tee -a "$stats"
done
