#!/usr/bin/env bash
# Sets the scratch prefix's screen DPI (HKCU\Control Panel\Desktop LogPixels)
# for the tests that follow, then restarts the wineserver: Wine 10 keeps the
# DPI that its first process saw as the monitor's for as long as the server
# lives, so a value written while it runs never reaches per-monitor-aware
# windows. Wine 8 reads the value afresh; the restart does it no harm.
# usage: set-dpi.sh DPI TEST_PROGRAM (within scripts/test.sh's scratch prefix)
set -euo pipefail
dpi=$1
tests=$2
# shellcheck source=../scripts/wine-env.sh
source "$(dirname "$0")/../scripts/wine-env.sh"
if [[ ${CLEANUP_SCRATCH_PREFIX:-} != 1 || -z ${WINE_ENV_DIR:-} ]]; then
  echo "set-dpi.sh: run it through scripts/test.sh, which makes a scratch Wine prefix" >&2; exit 2
fi
wine_exec wine "$tests" --test-suite=set-dpi --no-skip "$dpi"
wine_env_restart
echo "LogPixels $dpi; wineserver restarted"
