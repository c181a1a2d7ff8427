#!/usr/bin/env bash
# Installs what is missing, builds, and opens the program under Wine on the
# display in $DISPLAY, in your own Wine prefix ($WINEPREFIX, or ~/.wine).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -z ${DISPLAY:-} ]]; then
  echo "run.sh: no display (\$DISPLAY is empty)" >&2; exit 1
fi
"$root/scripts/setup.sh"
"$root/scripts/build.sh" >/dev/null
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
# shellcheck source=wine-env.sh
source "$root/scripts/wine-env.sh"
wine_fonts_path || true
exec env -u TMPDIR wine "$root/build/release/CleanupVORN.exe"   # see wine_exec
