#!/bin/sh
# The container image against the test server on the host's loopback: the
# smoke test of the emulated builds, with the image in the client's place
# (it connects, forwards TCP and UDP, answers its console and its health
# check, reloads on SIGHUP, stops with status 0).
# Usage: image_test.sh <native build tree> <image archive>
#
# podman gets a configuration and a storage of the test's own (runc, cgroup
# files, no default limits, vfs), pointed at by CONTAINERS_CONF and
# CONTAINERS_STORAGE_CONF; nothing of the machine's is read or changed, and
# everything made is removed on every way out.
set -eu
# podman also keeps a cache of image metadata in /var/lib/containers,
# whatever storage it is given: the test runs in a mount namespace of its
# own with a throw-away directory there.
if [ -z "${KESTRUNE_IMAGE_TEST_NS:-}" ]; then
  made=
  [ -d /var/lib/containers ] || { mkdir /var/lib/containers && made=1; }
  status=0
  KESTRUNE_IMAGE_TEST_NS=1 unshare -m --propagation private sh "$0" "$@" || status=$?
  [ -z "$made" ] || rmdir /var/lib/containers
  exit $status
fi
mount -t tmpfs -o mode=0700 kestrune-image-test /var/lib/containers
build=$(cd "$1" && pwd)
archive=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
name=kestrune-image-test-$$
cleanup() {
  podman rm -f "$name" "$name-files" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

cat >"$work/containers.conf" <<CONF
[containers]
default_ulimits = []
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
tmp_dir = "$work/tmp"
CONF
cat >"$work/storage.conf" <<CONF
[storage]
driver = "vfs"
graphroot = "$work/root"
runroot = "$work/run"
CONF
export CONTAINERS_CONF="$work/containers.conf" CONTAINERS_STORAGE_CONF="$work/storage.conf"

image=$(podman load -q -i "$archive" | sed -n 's/^Loaded image[^:]*: //p' | head -1)
[ -n "$image" ] || {
  echo "podman loaded no image from $archive" >&2
  exit 1
}
# The trusted roots TLS to the server checks against by default, where the
# image's SSL_CERT_FILE names them.
podman create --name "$name-files" "$image" >/dev/null
podman cp "$name-files:/etc/ssl/certs/ca-certificates.crt" "$work/roots.crt"
podman rm "$name-files" >/dev/null
env=$(podman image inspect --format '{{.Config.Env}}' "$image")
if ! grep -q "BEGIN CERTIFICATE" "$work/roots.crt" ||
  ! echo "$env" | grep -q "SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt"; then
  echo "the image carries no trusted roots for TLS (environment: $env)" >&2
  exit 1
fi
KESTRUNE_IMAGE=$image KESTRUNE_IMAGE_CONTAINER=$name \
  KESTRUNE_CROSS_CLIENT=/kestrune-client KESTRUNE_CROSS_EMULATOR="$here/podman_run.sh" \
  KESTRUNE_CROSS_SEEN_DIR=/data KESTRUNE_CROSS_HEALTH="podman healthcheck run $name" \
  "$build/tests/cross_smoke"
