#!/bin/sh
# Stands in for the client in the smoke test: runs the image instead, with
# the data directory the test made as the image's volume.
# Usage: podman_run.sh <client, ignored> -dir <data directory>
# Environment: KESTRUNE_IMAGE (the image), KESTRUNE_IMAGE_CONTAINER (the
# container's name); CONTAINERS_CONF and CONTAINERS_STORAGE_CONF as the
# test set them.
set -eu
[ "$2" = -dir ] || {
  echo "usage: podman_run.sh <client> -dir <data directory>" >&2
  exit 2
}
data=$3
# The image runs as its own unprivileged user, which must own its volume.
chown 65532:65532 "$data"
# The host's network (the test server listens on its loopback); the health
# check only when asked (no service manager here to time it); signals go to
# the client, whose exit status is podman's.
exec podman run --rm --name "$KESTRUNE_IMAGE_CONTAINER" --network host \
  --health-interval disable --sig-proxy=true \
  -v "$data:/data" -e KESTRUNE_QUIET -e KESTRUNE_TEST_TIMING "$KESTRUNE_IMAGE"
