#!/bin/bash
# Builds the .deb from the build tree, checks what it holds, unpacks it into a
# throw-away root, checks the unit there and runs the unpacked client with
# the unit's own command line (no systemd): a setting saved from the console
# survives a stop with SIGTERM and a new start, and the unit's reload
# command makes the client take a hand edit.
# Usage: package_test.sh <build dir>
set -euo pipefail

build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/kestrune-pkg-XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -9 "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }

step "cpack"
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/out/kestrune-client_*_amd64.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, got: ${debs[*]}"
deb=${debs[0]}

step "contents"
paths=$(dpkg-deb -c "$deb" | awk '{print $6}')
doc=./usr/share/doc/kestrune-client
for f in ./usr/bin/kestrune-client ./lib/systemd/system/kestrune-client.service \
  $doc/README.md $doc/config.json.example $doc/copyright $doc/changelog.Debian.gz \
  ./usr/share/man/man1/kestrune-client.1.gz ./usr/share/lintian/overrides/kestrune-client; do
  grep -qxF "$f" <<<"$paths" || fail "$f missing from the package"
done
files=$(grep -v '/$' <<<"$paths")
[ "$(wc -l <<<"$files")" = 8 ] || fail "unexpected files in the package: $files"

step "lintian"
# No error and no warning; what lintian only mentions is printed.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 ||
  { cat "$work/lintian.txt"; fail "lintian"; }
cat "$work/lintian.txt"

step "manual page"
# Every option that -h lists has its entry in the packaged page.
man=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man1/kestrune-client.1.gz | gzip -dc)
entries=$(grep -E '^\.B[IR]? ' <<<"$man")
for opt in $("$build/kestrune-client" -h 2>&1 | sed -n 's/^  -\([a-z-]*\).*/\1/p'); do
  re="\\\\-${opt//-/\\\\-}"
  grep -qE -- "$re( |\"|,|$)" <<<"$entries" || fail "-$opt has no entry in the manual page"
done

step "control"
[ "$(dpkg-deb -f "$deb" Package)" = kestrune-client ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "architecture"
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',' '\n' <<<"$depends" | awk '{print $1}' | sort | tr '\n' ' ')
[ "$names" = "libc6 libgcc-s1 libssl3 libstdc++6 libsystemd0 " ] || fail "Depends: $depends"
[ "$(dpkg-deb -f "$deb" Recommends)" = ca-certificates ] || fail "Recommends: ca-certificates"

info=$(dpkg-deb -I "$deb")
for script in postinst prerm postrm; do
  grep -qE "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " <<<"$info" ||
    fail "$script missing or not executable: $info"
done

step "maintainer scripts"
# Run as nobody with systemctl, deb-systemd-helper and deb-systemd-invoke
# that only record their arguments (the helper's was-enabled answers yes
# while $mroot/enabled exists), against a throw-away DPKG_ROOT: they cannot
# touch this machine's services or data.
chmod 755 "$work"
mroot=$work/mroot
mkdir -p "$mroot/bin" "$mroot/control" "$mroot/var/lib/private/kestrune-client"
dpkg-deb -e "$deb" "$mroot/control"
for tool in systemctl deb-systemd-helper deb-systemd-invoke; do
  cat >"$mroot/bin/$tool" <<TOOL
#!/bin/sh
echo "$tool \$*" >>"$mroot/calls.log"
[ "\$1 \$2" != "--quiet was-enabled" ] || [ -e "$mroot/enabled" ]
TOOL
  chmod 755 "$mroot/bin/$tool"
done
echo '{}' >"$mroot/var/lib/private/kestrune-client/config.json"
ln -s private/kestrune-client "$mroot/var/lib/kestrune-client"
chown -R nobody "$mroot"
# Runs one script with its arguments; `calls` is what it asked the tools.
script() {
  rm -f "$mroot/calls.log"
  setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env PATH="$mroot/bin:/usr/bin:/bin" DPKG_ROOT="$mroot" sh "$mroot/control/$1" "${@:2}" ||
    fail "$* failed"
  calls=$(cat "$mroot/calls.log" 2>/dev/null || true)
}
unit_name=kestrune-client.service
# A first install: the helper has no record yet, so was-enabled says yes.
touch "$mroot/enabled"
script postinst configure
grep -qx "deb-systemd-helper enable $unit_name" <<<"$calls" || fail "a first install does not enable: $calls"
# An upgrade of a service the administrator disabled keeps it disabled.
rm "$mroot/enabled"
script postinst configure 1.0.0
grep -q "enable $unit_name" <<<"$calls" && fail "an upgrade enables the service: $calls"
grep -qx "deb-systemd-helper update-state $unit_name" <<<"$calls" || fail "upgrade: $calls"
grep -qE "^systemctl( |$)" <<<"$(grep -v daemon-reload <<<"$calls")" && fail "systemctl called: $calls"
script prerm upgrade 1.0.1
[ -z "$calls" ] || fail "an upgrade stops or disables the service: $calls"
script prerm remove
[ -z "$calls" ] || [ "$calls" = "deb-systemd-invoke stop $unit_name" ] || fail "removal: $calls"
script postrm upgrade 1.0.1
script postrm remove
grep -qx "deb-systemd-helper mask $unit_name" <<<"$calls" || fail "removal does not mask: $calls"
[ -f "$mroot/var/lib/kestrune-client/config.json" ] || fail "upgrade or removal touched the data"
script postrm purge
grep -qx "deb-systemd-helper purge $unit_name" <<<"$calls" || fail "purge keeps the record: $calls"
[ ! -e "$mroot/var/lib/private/kestrune-client" ] && [ ! -L "$mroot/var/lib/kestrune-client" ] ||
  fail "purge left the data directory"

step "unpack"
root=$work/root
dpkg-deb -x "$deb" "$root"
unit=$root/lib/systemd/system/kestrune-client.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
read -r -a argv <<<"$exec_start"
[ "${argv[0]}" = /usr/bin/kestrune-client ] || fail "ExecStart runs ${argv[0]}"
[ "$("$root/usr/bin/kestrune-client" -version | head -n 1)" = "kestrune-client 1.0.0 (proto 1.0.0, linux/amd64)" ] ||
  fail "the packaged binary does not run"

step "systemd-analyze"
if systemd-analyze --version >/dev/null 2>&1; then
  # Checked beside the host's units (it names network-online.target), with
  # ExecStart pointing into the unpacked tree. Warnings count as failures.
  mkdir "$work/unit"
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$work/unit/kestrune-client.service"
  out=$(systemd-analyze verify "$work/unit/kestrune-client.service" 2>&1) || fail "verify: $out"
  [ -z "$out" ] || fail "verify: $out"
  systemd-analyze security --offline=true --threshold=15 "$work/unit/kestrune-client.service" \
    >"$work/security.txt" 2>&1 || { cat "$work/security.txt"; fail "exposure above 1.5"; }
  tail -n 1 "$work/security.txt"
else
  echo "skipped: systemd-analyze is not installed"
fi

step "run as the unit does"
data=$work/data
mkdir "$data"
for i in "${!argv[@]}"; do
  [ "${argv[$i]}" = -no-web ] && fail "the unit turns the console off"
  if [ "${argv[$i]}" = -dir ]; then argv[i + 1]=$data; fi
done
argv[0]=$root/usr/bin/kestrune-client
# Ready settings aimed at a port with no server, so no browser is asked for.
write_config() {
  cat >"$data/config.json" <<JSON
{"serverAddr": "127.0.0.1", "accessCode": "FIRST", "controlPort": 9, "localWebPort": $1}
JSON
}

# Starts the client in the background, waits for its console; fails when it
# does not come up. Sets pid.
start() {
  env -u NOTIFY_SOCKET -u DISPLAY -u WAYLAND_DISPLAY -u KESTRUNE_QUIET "${argv[@]}" >"$work/run$1.log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    grep -q " 配置界面：http://127.0.0.1:$port/" "$work/run$1.log" && return 0
    grep -q "本地管理界面启动失败" "$work/run$1.log" && return 1
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/run$1.log"
  fail "the client did not start"
}
stop() {
  kill -TERM "$pid"
  local status=0
  wait "$pid" || status=$?
  pid=""
  [ "$status" = 0 ] || { cat "$work/run$1.log"; fail "exit status $status after SIGTERM"; }
  grep -q "客户端已停止" "$work/run$1.log" || fail "no stop line"
}

# A console port that is free: try a few random ones.
for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 30000))
  write_config "$port"
  if start 1; then break; fi
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
done
[ -n "$pid" ] || fail "no free console port"
api=http://127.0.0.1:$port/api/config
curl -fsS -X POST -H 'Content-Type: application/json' \
  -d '{"accessCode": "SAVED-2", "clientName": "packaged"}' "$api" >/dev/null
stop 1

[ "$(stat -c %a "$data/config.json")" = 600 ] || fail "config.json is not private"
start 2 || fail "console port taken on the second start"
got=$(curl -fsS "$api")
grep -qF '"accessCode":"SAVED-2"' <<<"$got" || fail "access code not kept: $got"
grep -qF '"clientName":"packaged"' <<<"$got" || fail "client name not kept: $got"

step "reload as the unit does"
exec_reload=$(sed -n 's/^ExecReload=//p' "$unit")
[ -n "$exec_reload" ] || fail "the unit has no ExecReload"
read -r -a reload <<<"${exec_reload//\$MAINPID/$pid}"
sed -i 's/"clientName": "packaged"/"clientName": "edited"/' "$data/config.json"
edited=$(cat "$data/config.json")
"${reload[@]}" || fail "ExecReload failed: ${reload[*]}"
for _ in $(seq 100); do
  grep -q "已重新读取配置文件" "$work/run2.log" && break
  sleep 0.1
done
grep -q "已重新读取配置文件 $data/config.json：新增 0，修改 0，删除 0（连接设置已改变，重新连接）" \
  "$work/run2.log" || { cat "$work/run2.log"; fail "no reload"; }
grep -qF '"clientName":"edited"' <<<"$(curl -fsS "$api")" || fail "the edit was not taken"
[ "$(cat "$data/config.json")" = "$edited" ] || fail "the reload wrote the file"
stop 2
[ -s "$data/logs/kestrune.log" ] || fail "no log file in the data directory"
echo "ok"
