#!/usr/bin/env bash
# The full-disk suite: drive F: is a tmpfs of 64 KB, mounted in a private mount
# namespace that nothing else on the machine sees. Wine's server opens, renames
# and deletes files itself, so a server of its own runs inside that namespace
# for the suite; the usual one is started again afterwards.
# usage: fulldisk.sh TEST_PROGRAM PROGRAM (within scripts/test.sh's scratch prefix)
# Exits 77 (skipped) where no tmpfs can be mounted (it needs root); with
# CLEANUP_NO_SKIP=1 (CI) it fails there instead.
set -euo pipefail
# shellcheck source=../scripts/wine-env.sh
source "$(dirname "$0")/../scripts/wine-env.sh"
if [[ ${CLEANUP_SCRATCH_PREFIX:-} != 1 || -z ${WINE_ENV_DIR:-} ]]; then
  echo "fulldisk.sh: run it through scripts/test.sh, which makes a scratch Wine prefix" >&2; exit 2
fi
mnt=$WINE_ENV_DIR/fulldisk
drive=$WINEPREFIX/dosdevices/f:

if [[ ${1:-} == --inside ]]; then  # in the namespace
  tests=$2 program=$3
  mount -t tmpfs -o size=64k,mode=0777 cleanupvorn-fulldisk "$mnt"
  echo "a private tmpfs for the full-disk tests" >"$mnt/cleanupvorn-fulldisk"
  wine_exec wineserver -p </dev/null >/dev/null 2>&1
  status=0
  wine_exec wine "$tests" --test-suite=full-disk "$program" || status=$?
  wine_exec wineserver -k </dev/null >/dev/null 2>&1 || true
  wine_exec wineserver -w </dev/null >/dev/null 2>&1 || true
  exit "$status"
fi

tests=$1 program=$2
mkdir -p "$mnt"
if ! why=$(unshare -m --propagation private mount -t tmpfs -o size=64k cleanupvorn-fulldisk "$mnt" 2>&1); then
  skip_test "fulldisk.sh: no tmpfs can be mounted in a private mount namespace here ($why); it needs root"
fi
[[ ! -e $drive && ! -L $drive ]] || { echo "fulldisk.sh: drive F: of the scratch prefix is taken" >&2; exit 2; }
ln -s "$mnt" "$drive"
wine_exec wineserver -k </dev/null >/dev/null 2>&1 || true
wine_exec wineserver -w </dev/null >/dev/null 2>&1 || true
status=0
unshare -m --propagation private bash "$0" --inside "$tests" "$program" || status=$?
rm -f "$drive"
wine_env_boot
exit "$status"
