#!/usr/bin/env bash
# Takes docs/screenshot.png: the program in a Wine virtual desktop (which
# draws the window frame) on Xvfb, in a scratch prefix.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" >/dev/null
unset DISPLAY
# shellcheck source=wine-env.sh
source "$root/scripts/wine-env.sh"
wine_env_start
size=600x380
wine_exec wine explorer "/desktop=shot,$size" "$root/build/release/CleanupVORN.exe" </dev/null >/dev/null 2>&1 &
sleep 6
mkdir -p "$root/docs"
import -window root -crop "$size+0+0" +repage "$root/docs/screenshot.png"
wine_exec wineserver -k
echo "wrote docs/screenshot.png"
