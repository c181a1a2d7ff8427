#!/usr/bin/env bash
# The Debian 13 lane: the whole suite with Debian 13's own Wine and MinGW-w64,
# as root. It bootstraps a throwaway Debian 13 root from the archive in this
# machine's apt sources, copies the working tree's tracked files into it and
# runs `bash scripts/test.sh` there (with TMPDIR set), which installs what it
# needs as on a fresh Debian 13. Mounts exist only in a private mount
# namespace, processes only in a private PID namespace; the root is removed
# afterwards, also on failure.
# Downloaded packages are kept in build/debian13-debs for the next run
# (CLEANUP_DEB_CACHE=off: none kept). Extra arguments go to ctest;
# CLEANUP_TEST_SEED and CLEANUP_NO_SKIP reach the tests.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
release=trixie

# archive_of_suite and codename
# shellcheck source=setup-i386.sh
source "$repo/scripts/setup-i386.sh"
log() { printf 'debian13: %s\n' "$*" >&2; }

if [[ $(id -u) -ne 0 ]]; then
  log "run as root (it bootstraps a Debian root and chroots into it)"; exit 1
fi
if ! command -v debootstrap >/dev/null; then
  log "installing debootstrap"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi

# The archive of the machine's own release, from its apt sources.
read -r uri keyring < <(archive_of_suite "$(codename)") || { log "no archive found in the apt sources"; exit 1; }
bootstrap=(--variant=minbase)
[[ $keyring != - && -f $keyring ]] && bootstrap+=(--keyring="$keyring")
[[ $uri == https:* ]] && bootstrap+=(--include=ca-certificates)
cache=
if [[ ${CLEANUP_DEB_CACHE:-on} != off ]]; then
  cache=$repo/build/debian13-debs
  mkdir -p "$cache/partial"
  bootstrap+=(--cache-dir="$cache")
fi

mkdir -p "$repo/build"
scratch=$(mktemp -d "$repo/build/debian13-root.XXXXXX")
cleanup() { rm -rf --one-file-system "$scratch"; }
trap cleanup EXIT
target=$scratch/root
started=$SECONDS

log "bootstrapping $release from $uri"
debootstrap "${bootstrap[@]}" "$release" "$target" "$uri" >"$scratch/debootstrap.log" 2>&1 || {
  tail -n 30 "$scratch/debootstrap.log" >&2; log "debootstrap failed"; exit 1
}
log "bootstrapped in $((SECONDS - started)) s"
# No services are started inside the root.
printf '#!/bin/sh\nexit 101\n' >"$target/usr/sbin/policy-rc.d"
chmod +x "$target/usr/sbin/policy-rc.d"

# The working tree's tracked files, as they are now.
mkdir -p "$target/src"
(cd "$repo" && git ls-files -z | while IFS= read -r -d '' f; do [[ -e $f ]] && printf '%s\0' "$f"; done |
  tar --null -T - -cf -) | tar -C "$target/src" -xf -

inside() {  # runs in the private namespaces: mounts, then the lane in the root
  local target=$1 cache=$2
  shift 2
  # The root a mount point of its own, so that inside it `unshare -m` can make
  # "/" private (the full-disk tests mount a tmpfs that way).
  mount --bind "$target" "$target"
  mount -t proc proc "$target/proc"
  mount -t sysfs sysfs "$target/sys"
  mount --rbind /dev "$target/dev"
  mount -t tmpfs tmpfs "$target/tmp"
  [[ -n $cache ]] && mount --bind "$cache" "$target/var/cache/apt/archives"
  chroot "$target" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 CLEANUP_TEST_SEED="${CLEANUP_TEST_SEED:-}" CLEANUP_NO_SKIP="${CLEANUP_NO_SKIP:-}" CLEANUP_WINE_MAJOR=10 bash -c '
      set -euo pipefail
      cd /src
      t=$SECONDS
      bash scripts/setup.sh
      echo "debian13: set up in $((SECONDS - t)) s" >&2
      t=$SECONDS
      # With TMPDIR set, as per-user temporary folders have it: the scripts
      # keep their scratch files there and Wine must still start.
      mkdir -p /tmp/lane-tmpdir
      TMPDIR=/tmp/lane-tmpdir bash scripts/test.sh "$@"
      echo "debian13: built and tested in $((SECONDS - t)) s" >&2
      stat -c "debian13: %n: %s bytes" build/release/CleanupVORN.exe build/release/CleanupVORN.com >&2' lane "$@"
}

rc=0
unshare --mount --propagation private --pid --fork \
  bash -c "set -euo pipefail; $(declare -f inside); inside \"\$@\"" inside "$target" "$cache" "$@" || rc=$?
log "$( ((rc == 0)) && echo passed || echo FAILED) in $((SECONDS - started)) s in all"
exit "$rc"
