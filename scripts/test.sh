#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite headless in a
# scratch Wine prefix. Extra arguments go to ctest (e.g. -R ui).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
unset DISPLAY   # always headless
# shellcheck source=wine-env.sh
source "$root/scripts/wine-env.sh"
wine_env_start
cd "$root"
ctest --preset release "$@"
