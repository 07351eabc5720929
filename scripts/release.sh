#!/bin/sh
# Makes the release files of one architecture from a build tree configured
# for it (`make package`, `make dist`), puts them into the output directory
# with a SHA256SUMS over everything there, and prints the stripped size of
# the client and, for a package, its Depends.
# Usage: release.sh deb|dist|static|image <build dir> <Debian architecture> <output dir>
set -eu
kind=$1
build=$(cd "$2" && pwd)
arch=$3
mkdir -p "$4"
out=$(cd "$4" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
size() { printf '%s bytes (%s MiB)' "$1" "$(echo "$1" | awk '{printf "%.2f", $1 / 1048576}')"; }

case $kind in
deb)
  # dpkg-shlibdeps looks for the libraries of the architecture it is told.
  (cd "$build" && DEB_HOST_ARCH=$arch cpack -G DEB >cpack.log 2>&1) || {
    cat "$build/cpack.log"
    exit 1
  }
  deb=$(ls "$build"/kestrune-client_"$version"-*_"$arch".deb)
  cp "$deb" "$out/"
  bytes=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/kestrune-client | wc -c)
  echo "$(basename "$deb"): client $(size "$bytes") stripped"
  echo "  Depends: $(dpkg-deb -f "$deb" Depends)"
  ;;
dist)
  name=kestrune-client-$version-linux-$arch
  stage=$(mktemp -d)
  trap 'rm -rf "$stage"' EXIT
  mkdir "$stage/$name"
  "$strip" -o "$stage/$name/kestrune-client" "$build/kestrune-client"
  cp "$src/packaging/kestrune-client.service" "$src/packaging/config.json.example" \
    "$src/packaging/kestrune-client.1" "$src/README.md" "$stage/$name/"
  # The same bytes from the same tree: fixed order, owner and times.
  stamp=$(git -C "$src" log -1 --format=%ct 2>/dev/null || echo 0)
  tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$stamp" \
    -cf - "$name" | gzip -9n >"$out/$name.tar.gz"
  echo "$name.tar.gz: client $(size "$(wc -c <"$stage/$name/kestrune-client")") stripped"
  ;;
static)
  # The client with no shared library, for routers and images.
  name=kestrune-client-$version-linux-$arch-static
  stage=$(mktemp -d)
  trap 'rm -rf "$stage"' EXIT
  mkdir "$stage/$name"
  "$strip" -o "$stage/$name/kestrune-client" "$build/kestrune-client"
  # A program that names a dynamic loader is not static.
  if readelf -l "$stage/$name/kestrune-client" | grep -q 'INTERP'; then
    echo "$build/kestrune-client is not static" >&2
    exit 1
  fi
  cp "$src/packaging/config.json.example" "$src/packaging/kestrune-client.1" \
    "$src/packaging/static/README.txt" "$stage/$name/"
  cp "$src/packaging/openwrt/kestrune-client.init" "$stage/$name/kestrune-client.init"
  stamp=$(git -C "$src" log -1 --format=%ct 2>/dev/null || echo 0)
  tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$stamp" \
    -cf - "$name" | gzip -9n >"$out/$name.tar.gz"
  echo "$name.tar.gz: client $(size "$(wc -c <"$stage/$name/kestrune-client")") stripped"
  ;;
image)
  # The static client alone in an image FROM scratch (buildah, in a storage
  # of its own that is removed afterwards).
  sh "$src/packaging/image/build.sh" "$build/kestrune-client" "$strip" "$arch" "$version" \
    "$out/kestrune-client-$version-$arch.image.tar"
  ;;
*)
  echo "usage: release.sh deb|dist|static|image <build dir> <arch> <output dir>" >&2
  exit 2
  ;;
esac
cd "$out"
ls | grep -E '^kestrune-client[-_].*\.(deb|tar\.gz|image\.tar)$' | xargs sha256sum >SHA256SUMS
