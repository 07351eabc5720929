#!/bin/sh
# The OpenWrt service script, run by sh with recording stand-ins for procd's
# functions, in a throw-away directory: what it asks procd for, where it
# puts the configuration and the log, how it reloads, and that a stop waits
# for the client's exit. shellcheck must pass on it.
# Usage: openwrt_test.sh <packaging/openwrt/kestrune-client.init>
set -eu

script=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d /tmp/kestrune-openwrt-XXXXXX)
sleeper=""
cleanup() {
  if [ -n "$sleeper" ]; then kill "$sleeper" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

echo "== shellcheck"
shellcheck -s sh "$script"

# Runs the script's function $1 in a fresh shell; every procd call is
# appended to $work/calls.
run() {
  rm -f "$work/calls"
  sh -eu -c '
    procd_open_instance() { echo "open" >>"$CALLS"; }
    procd_close_instance() { echo "close" >>"$CALLS"; }
    procd_set_param() { echo "param $*" >>"$CALLS"; }
    procd_send_signal() { echo "signal $*" >>"$CALLS"; }
    . "$SCRIPT"
    DATA_DIR=$WORK/etc/kestrune-client
    LOG_DIR=$WORK/var/log/kestrune-client
    STOP_WAIT=3
    "$1"
  ' run "$1" || fail "$1 failed"
  calls=$(cat "$work/calls" 2>/dev/null || true)
}
export CALLS="$work/calls" SCRIPT="$script" WORK="$work"
data=$work/etc/kestrune-client
logs=$work/var/log/kestrune-client

echo "== start"
run start_service
expected="open
param command /usr/bin/kestrune-client -dir $data
param respawn 3600 5 0
param stdout 1
param stderr 1
param term_timeout 3
param limits nofile=65535 65535
close"
[ "$calls" = "$expected" ] || fail "start asked procd for:
$calls"
[ "$(stat -c %a "$data")" = 700 ] || fail "data directory mode $(stat -c %a "$data")"
[ "$(readlink "$data/logs")" = "$logs" ] || fail "the log is not kept in RAM: $(ls -l "$data")"
[ -d "$logs" ] || fail "no log directory"
# A second start changes nothing on flash; a log directory of the user's
# own choosing is left as it is.
run start_service
[ "$(readlink "$data/logs")" = "$logs" ] || fail "second start"
rm "$data/logs" && mkdir "$data/logs"
run start_service
if [ -L "$data/logs" ] || [ ! -d "$data/logs" ]; then fail "a user's log directory was replaced"; fi

echo "== reload"
run reload_service
[ "$calls" = "signal kestrune-client * HUP" ] || fail "reload: $calls"

echo "== stop"
sleep 2 &
sleeper=$!
echo "$sleeper" >"$data/.lock"
run service_stopped
kill -0 "$sleeper" 2>/dev/null && fail "stop returned while the client still ran"
sleeper=""
# A client that is gone already, or never ran: the stop returns at once.
started=$(date +%s)
run service_stopped
rm -f "$data/.lock"
run service_stopped
[ $(($(date +%s) - started)) -le 1 ] || fail "stop waited for a client that was gone"
echo "PASS"
