# Sourced by the test and benchmark scripts: a display (Xvfb when there is
# none) and a scratch Wine prefix with its own home folder, all removed again
# when the calling script exits. Nothing of the user's own Wine prefix, home
# or registry is touched.

wine_env_log() { printf 'wine-env: %s\n' "$*" >&2; }

# 64-bit Windows tools (reg.exe) run with the 64-bit loader directly.
WINE64=$(command -v wine64 || echo /usr/lib/wine/wine64)

# Runs a Wine command (wine, wineserver, wineboot, $WINE64) without TMPDIR.
# Debian's Wine puts the wineserver's socket folder in /run/user/<uid>/wine
# or, where that does not exist, in a new ${TMPDIR:-/tmp}/wine-XXXXXX whose
# name it keeps in the prefix (file "wineserver"), relative to TMPDIR. Debian
# 13's Wine 10 then frees the string getenv returned: with TMPDIR set at all,
# to any folder, wineserver and every Wine program abort ("free(): invalid
# pointer"). Without TMPDIR every release uses /tmp, and all processes of a
# prefix agree on it. The scripts' own scratch files still go to $TMPDIR.
# CMAKE_CROSSCOMPILING_EMULATOR (cmake/mingw-i686.cmake) does the same.
wine_exec() { env -u TMPDIR "$@"; }

# A test script that cannot set itself up here: skipped (exit 77, which ctest
# reports as skipped), or failed where a skip must not pass unseen: CI sets
# CLEANUP_NO_SKIP=1.
skip_test() {  # message
  if [[ ${CLEANUP_NO_SKIP:-} == 1 ]]; then
    echo "FAIL: $* (CLEANUP_NO_SKIP=1: a test that cannot run fails)"; exit 1
  fi
  echo "SKIPPED: $*"; exit 77
}

wine_env_start() {
  WINE_ENV_DIR=$(mktemp -d "${TMPDIR:-/tmp}/cleanupvorn.XXXXXX")
  export WINE_ENV_DIR
  trap wine_env_stop EXIT

  if [[ -z ${DISPLAY:-} ]] || ! xdpyinfo >/dev/null 2>&1; then
    wine_env_xvfb || { wine_env_log "Xvfb did not start"; cat "$WINE_ENV_DIR/xvfb.log" >&2; return 1; }
  fi

  # Wine links the Desktop, Documents and Downloads folders into $HOME: give
  # it a scratch home so that nothing is linked to the real one.
  export HOME=$WINE_ENV_DIR/home
  mkdir -p "$HOME"
  unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_DESKTOP_DIR
  export WINEPREFIX=$WINE_ENV_DIR/prefix
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  export CLEANUP_SCRATCH_PREFIX=1
  wine_env_log "scratch prefix $WINEPREFIX on display $DISPLAY"
  mkdir -p "$WINEPREFIX"
  wine_env_boot -i || return 1
  wine_fonts_path || return 1
  wine_no_debugger
}

# One wineserver for the whole run instead of one per test program. Wine's
# own background processes (services, explorer) start here, with no pipe of
# the caller's, and stay, so they never hold a test runner's output pipe open.
wine_env_boot() {  # wineboot options
  wine_exec wineserver -p </dev/null >/dev/null 2>&1
  wine_exec wineboot "$@" </dev/null >"$WINE_ENV_DIR/wineboot.log" 2>&1 || {
    wine_env_log "wineboot failed"; cat "$WINE_ENV_DIR/wineboot.log" >&2; return 1
  }
}

# Ends the wineserver with everything it runs (saving the registry) and starts
# it again: settings read once per server, such as the screen DPI, take effect.
wine_env_restart() {
  wine_exec wineserver -k </dev/null >/dev/null 2>&1 || true
  wine_exec wineserver -w </dev/null >/dev/null 2>&1 || true
  wine_env_boot
}

# Starts Xvfb on a free display. A display is taken when its socket or lock
# file exists here or its abstract socket exists in the network namespace,
# which other roots and containers on the machine may share.
wine_env_xvfb() {
  local n i
  for ((n = 90; n < 190; n++)); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    grep -q "@/tmp/.X11-unix/X$n\$" /proc/net/unix 2>/dev/null && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >"$WINE_ENV_DIR/xvfb.log" 2>&1 &
    WINE_ENV_XVFB=$!
    export DISPLAY=":$n"
    for i in $(seq 100); do
      kill -0 "$WINE_ENV_XVFB" 2>/dev/null || break   # lost the display to another run
      xdpyinfo >/dev/null 2>&1 && return 0
      sleep 0.1
    done
    kill "$WINE_ENV_XVFB" 2>/dev/null || true
    wait "$WINE_ENV_XVFB" 2>/dev/null || true
  done
  return 1
}

# Debian's Wine does not find its own fonts (fonts-wine: Tahoma and others)
# in its data folder; name that folder as a font path of the prefix.
wine_fonts_path() {
  local fonts=/usr/share/wine/fonts
  [[ -e $fonts/tahoma.ttf ]] || { wine_env_log "no $fonts/tahoma.ttf (package fonts-wine)"; return 1; }
  wine_exec "$WINE64" reg query 'HKCU\Software\Wine\Fonts' /v Path </dev/null >/dev/null 2>&1 && return 0
  wine_exec "$WINE64" reg add 'HKCU\Software\Wine\Fonts' /v Path /t REG_SZ /d "Z:${fonts//\//\\}" /f </dev/null >/dev/null 2>&1
}

# A program that crashes ends at once with its exception code, as its exit
# code, instead of waiting for Wine's debugger (winedbg --auto), which holds it
# until it is killed. With an empty Debugger command in AeDebug, Wine starts
# no debugger and ends the process; it still prints the exception and address
# ("wine: Unhandled ... at address ..."). Both registry views: a 32-bit
# program reads the 32-bit one.
wine_no_debugger() {
  local key='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' view
  for view in 64 32; do
    wine_exec "$WINE64" reg add "$key" /v Debugger /t REG_SZ /d '' /f /reg:$view </dev/null >/dev/null 2>&1 ||
      { wine_env_log "reg add $key /v Debugger (/reg:$view) failed"; return 1; }
  done
}

wine_env_stop() {
  if [[ -n ${WINEPREFIX:-} && -d ${WINEPREFIX:-} ]]; then
    wine_exec wineserver -k >/dev/null 2>&1 || true
    wine_exec wineserver -w >/dev/null 2>&1 || true
    wine_env_drop_server_dir
  fi
  if [[ -n ${WINE_ENV_XVFB:-} ]]; then kill "$WINE_ENV_XVFB" 2>/dev/null || true; fi
  if [[ -n ${WINE_ENV_DIR:-} ]]; then rm -rf "$WINE_ENV_DIR"; fi
}

# The scratch prefix's wineserver socket folder, /tmp/wine-XXXXXX (see
# wine_exec), outlives the server: removed with the prefix.
wine_env_drop_server_dir() {
  local name
  [[ -f $WINEPREFIX/wineserver ]] && name=$(<"$WINEPREFIX/wineserver") || return 0
  [[ $name =~ ^wine-[A-Za-z0-9]{6}$ && -d /tmp/$name && -O /tmp/$name ]] && rm -rf "/tmp/$name"
  return 0
}
