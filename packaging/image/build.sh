#!/bin/sh
# Builds the container image of the static client FROM scratch and saves it
# as an archive that `podman load` and `docker load` read. The image is in
# Docker's format: an OCI image configuration has no place for a health
# check (buildah drops it), and both engines load this format.
# Usage: build.sh <static client> <strip> <Debian architecture> <version> <archive>
#
# The image holds the stripped client, an empty data directory owned by
# the unprivileged user it runs as (uid 65532, no shell, no libraries) and
# the build machine's trusted root certificates, against which TLS to the
# server checks its certificate unless serverTLSCA or serverTLSPin says
# otherwise. Its
# health check is the client's own `-status -q`, which asks the console over
# the container's loopback: no shell or curl needed.
set -eu
client=$1
strip=$2
arch=$3
version=$4
archive=$5
uid=65532

# The image platform in the names registries use.
case $arch in
amd64 | arm64 | riscv64) platform=$arch variant= ;;
i386) platform=386 variant= ;;
armhf) platform=arm variant=v7 ;;
armel) platform=arm variant=v5 ;;
mips | mipsel | mips64el) platform=$(echo "$arch" | sed 's/el$/le/') variant= ;;
*)
  echo "no image platform for $arch" >&2
  exit 2
  ;;
esac

# The same tree gives the same image: layers dated by the last commit.
stamp=${SOURCE_DATE_EPOCH:-$(git -C "$(dirname "$0")" log -1 --format=%ct 2>/dev/null || echo 0)}
export BUILDAH_FORMAT=docker
work=$(mktemp -d)
# buildah in a storage of this build's own.
own_buildah() { buildah --root "$work/root" --runroot "$work/run" --storage-driver vfs "$@"; }
cleanup() {
  own_buildah rm --all >/dev/null 2>&1 || true
  # vfs layers hold files owned by the image's user; root removes them.
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/tree/data"
"$strip" -o "$work/tree/kestrune-client" "$client"
chmod 755 "$work/tree/kestrune-client"
chown "$uid:$uid" "$work/tree/data"
# The roots (Debian's ca-certificates) where Debian keeps them. The static
# OpenSSL looks for them in the directory it was built for, /usr/lib/ssl,
# whose cert.pem is Debian's link to that file (made here too), or where
# SSL_CERT_FILE, set below, says.
roots=/etc/ssl/certs/ca-certificates.crt
mkdir -p "$work/tree/etc/ssl/certs" "$work/tree/usr/lib/ssl"
install -m 644 "$roots" "$work/tree$roots"
ln -s "$roots" "$work/tree/usr/lib/ssl/cert.pem"

ctr=$(own_buildah from --arch "$platform" scratch)
own_buildah copy "$ctr" "$work/tree/kestrune-client" /kestrune-client >/dev/null
own_buildah copy --chown="$uid:$uid" "$ctr" "$work/tree/data" /data >/dev/null
own_buildah copy "$ctr" "$work/tree/etc" /etc >/dev/null
own_buildah copy "$ctr" "$work/tree/usr" /usr >/dev/null
own_buildah config \
  --arch "$platform" ${variant:+--variant "$variant"} --os linux \
  --user "$uid:$uid" --workingdir /data --volume /data --port 7600/tcp \
  --env "SSL_CERT_FILE=$roots" \
  --entrypoint '["/kestrune-client", "-dir", "/data"]' --cmd '' \
  --healthcheck 'CMD /kestrune-client -status -q -dir /data' \
  --healthcheck-interval 30s --healthcheck-timeout 10s --healthcheck-start-period 30s \
  --healthcheck-retries 3 \
  --label "org.opencontainers.image.title=kestrune-client" \
  --label "org.opencontainers.image.version=$version" \
  "$ctr"
own_buildah commit --quiet --timestamp "$stamp" --rm "$ctr" "kestrune-client:$version" >/dev/null
rm -f "$archive"
own_buildah push --quiet "kestrune-client:$version" \
  "docker-archive:$archive:localhost/kestrune-client:$version"
echo "$(basename "$archive"): image of $(wc -c <"$work/tree/kestrune-client") bytes of client ($platform${variant:+/$variant})"
