#!/usr/bin/env bash
# CleanupVORN typed at Wine's cmd in a real terminal (tmux), in the build
# folder: the prompt picks CleanupVORN.com, the program's lines appear before
# the next prompt, and %ERRORLEVEL% holds its exit code.
# usage: prompt-terminal.sh BUILT_EXE TERMINAL_HOLD (within scripts/test.sh's
# scratch prefix; TERMINAL_HOLD is tests/terminal_hold.cpp built)
# Exit code 77: skipped, tmux cannot run here (with CLEANUP_NO_SKIP=1, as in
# CI: failed).
set -euo pipefail
exe=$1
hold=$2
# shellcheck source=../scripts/wine-env.sh
source "$(dirname "$0")/../scripts/wine-env.sh"
if [[ ${CLEANUP_SCRATCH_PREFIX:-} != 1 || -z ${WINEPREFIX:-} ]]; then
  echo "prompt-terminal.sh: run it through scripts/test.sh, which makes a scratch Wine prefix" >&2; exit 2
fi
if ! command -v tmux >/dev/null; then
  skip_test "tmux is not installed (scripts/setup.sh installs it)"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/cleanupvorn-prompt.XXXXXX")
tmx() { tmux -S "$work/tmux.sock" -f /dev/null "$@"; }
trap 'tmx kill-server >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

if ! tmx new-session -d -s probe -x 80 -y 10 'sleep 30' 2>"$work/probe.log"; then
  skip_test "tmux cannot run here: $(cat "$work/probe.log")"
fi
tmx kill-session -t probe

prompt='[prompt]>'
status=0
bad() { echo "FAIL: $*"; status=1; }
pane() { tmx capture-pane -p -J -S - -t cmd | sed -e 's/[[:space:]]*$//' | grep -v '^$' || true; }

# Waits until the pane ends with a bare prompt (any prompt, with "any") and
# stays so for a moment; everything within 8 minutes.
deadline=$((SECONDS + 480))
settle() {
  local before='' now last
  while ((SECONDS < deadline)); do
    now=$(pane)
    last=${now##*$'\n'}
    if [[ $now == "$before" && ($last == "$prompt" || ${1:-} == any && $last == *'>') ]]; then return 0; fi
    before=$now
    sleep 2
  done
  return 1
}

# The lines between the last prompt that shows `command` and the prompt after it.
answer() {
  pane | awk -v cmd="$prompt$1" -v p="$prompt" '
    $0 == cmd { lines = ""; inside = 1; next }
    inside && index($0, p) == 1 { inside = 0; next }
    inside { lines = lines $0 "\n" }
    END { printf "%s", lines }'
}

type_line() {
  tmx send-keys -t cmd -l "$1"
  tmx send-keys -t cmd Enter
}

wine_exec "$WINE64" reg add 'HKCU\Software\VORN\Settings' /f </dev/null >/dev/null 2>&1
# The pane outlives cmd: Wine's cmd ends on a Ctrl+C (see below), and the
# programs it started must not be hung up on with it.
tmx new-session -d -s cmd -x 200 -y 50 -c "$(dirname "$exe")" \
  'env -u TMPDIR wine cmd; echo "[cmd ended]"; exec sleep 3600'
settle any || { bad "no prompt from wine cmd"; pane; exit 1; }
# shellcheck disable=SC2016  # $G is cmd's ">"
type_line 'prompt [prompt]$G'
settle || { bad "the prompt did not change"; pane; exit 1; }

# typed | in the lines before the next prompt | exit code
cases=(
  'CleanupVORN /check|Registry key "HKEY_CURRENT_USER\Software\VORN" exists|1'
  'CleanupVORN /A|is removed.|0'
  'CleanupVORN /check /A|CleanupVORN: "/check" changes nothing|2'
)
for row in "${cases[@]}"; do
  IFS='|' read -r typed expected code <<<"$row"
  type_line "$typed"
  if ! settle; then bad "$typed: no prompt after it"; continue; fi
  got=$(answer "$typed")
  if ! grep -qF "$expected" <<<"$got"; then
    bad "$typed: no \"$expected\" before the next prompt"
  else
    echo "ok: $typed: $(head -n1 <<<"$got")"
  fi
  type_line 'echo errorlevel=%ERRORLEVEL%'
  settle || true
  got=$(answer 'echo errorlevel=%ERRORLEVEL%')
  if [[ $got == "errorlevel=$code" ]]; then echo "ok: $typed: errorlevel=$code"
  else bad "$typed: \"$got\" instead of errorlevel=$code"; fi
done

# Ctrl+C while /A /backup of a large key is at work. terminal_hold holds the
# .exe from before Ctrl+C is sent until after it, so the key is known to exist
# when it is sent. The work is then finished (nothing interrupted half way),
# its lines arrive before the next prompt with no prompt between, the .com
# ends only after the .exe (it waits for it), and the exit code is the
# finished run's.
# A case that cannot be judged here: noted, and failed in CI.
unjudged() {
  if [[ ${CLEANUP_NO_SKIP:-} == 1 ]]; then bad "$* (CLEANUP_NO_SKIP=1: it must be judged)"
  else echo "note: not judged: $*"; fi
}
keys=3000
regfile=$work/large.reg
{
  printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\VORN]\r\n'
  for ((i = 0; i < keys; i++)); do
    printf '\r\n[HKEY_CURRENT_USER\\Software\\VORN\\key %d]\r\n"value"="%d"\r\n' "$i" "$i"
  done
} >"$regfile"
wine_exec "$WINE64" reg import "Z:${regfile//\//\\}" </dev/null >/dev/null 2>&1 || bad "the large key could not be made"
mkdir "$work/backup"
backup=$work/backup/ctrl-c.reg
typed="CleanupVORN /A /backup:Z:${backup//\//\\}"
# The run is at work once the backup's file (or its temporary one) shows: held there.
winpath() { echo "Z:${1//\//\\}"; }
wine_exec wine "$hold" "$(winpath "$work/backup")" "$(winpath "$work/ready")" "$(winpath "$work/go")" \
  </dev/null >"$work/hold.out" 2>&1 &
holder=$!
# Waits until the helper's READY file says something other than `$1`, or the helper has ended.
held=
wait_ready() {
  for ((i = 0; i < 6000; i++)); do
    held=$(cat "$work/ready" 2>/dev/null || true)
    [[ -n $held && $held != "$1" ]] && return
    kill -0 "$holder" 2>/dev/null || return
    sleep 0.1
  done
}
wait_ready ''
type_line "$typed"
wait_ready watching
tmx send-keys -t cmd C-c
# Everything after the typed line (awk -v would read the backslashes of the path as escapes).
after_typed() { pane | line="$prompt$typed" awk '$0 == ENVIRON["line"] { inside = 1; next } inside { print }'; }
cmd_ended() { pane | grep -qxF '[cmd ended]'; }
# Ctrl+C has reached the console once cmd shows it: "^C" or its end (Wine
# 8). Wine 10's cmd shows neither and goes on: the run is let go after ten
# seconds held, and the checks below judge what it did.
reached=
for ((i = 0; i < 100; i++)); do
  if after_typed | grep -qF '^C' || cmd_ended; then reached=1; break; fi
  sleep 0.1
done
touch "$work/go"
[[ -n $reached ]] || echo "note: Ctrl+C: cmd showed neither ^C nor its end"
case $held in
  'held, the key exists') echo "ok: Ctrl+C: the run was held and the key existed when Ctrl+C was sent" ;;
  'held, the key is gone') unjudged "Ctrl+C: the run had removed the key before it could be held" ;;
  *) unjudged "Ctrl+C: the run could not be held: $(cat "$work/hold.out")" ;;
esac
# The program's last line, then the prompt. Wine's cmd may end on the Ctrl+C
# (Windows' waits for its command and goes on): then its %ERRORLEVEL% cannot be read.
for ((i = 0; i < 90; i++)); do
  grep -qF 'is removed.' <<<"$(after_typed)" && break
  sleep 2
done
for ((i = 0; i < 30; i++)); do
  [[ $(pane | tail -n 1) == "$prompt" ]] || cmd_ended && break
  sleep 2
done
got=$(after_typed)
for expected in 'saved to' 'is removed.'; do
  if grep -qF "$expected" <<<"$got"; then echo "ok: Ctrl+C: \"$expected\" after the command"
  else bad "Ctrl+C: no \"$expected\" after the command"; fi
done
before_removed=$(awk '/is removed\./ { exit } { print }' <<<"$got")
if grep -qF "$prompt" <<<"$before_removed"; then bad "Ctrl+C: a prompt came before the program's last line"
else echo "ok: Ctrl+C: no prompt before the program's last line"; fi
if wait "$holder"; then
  outlived=$(cat "$work/hold.out")
  if [[ $outlived == 'the .com outlived the .exe'* ]]; then echo "ok: Ctrl+C: $outlived"
  else bad "Ctrl+C: $outlived"; fi
elif [[ $held == held* ]]; then
  bad "Ctrl+C: the ends of the .exe and the .com could not be told: $(cat "$work/hold.out")"
fi
if cmd_ended; then
  # Wine's cmd may end on the Ctrl+C: the .com's own exit code is what its
  # errorlevel would have been.
  code=$(sed -n 's/.* with exit code \([0-9]*\).*/\1/p' "$work/hold.out")
  if [[ $code == 0 ]]; then echo "ok: Ctrl+C: cmd ended with it; the .com's exit code, its errorlevel, is 0"
  elif [[ -z $code ]]; then unjudged "Ctrl+C: cmd ended with it and the .com's exit code is unknown"
  else bad "Ctrl+C: the .com's exit code is $code instead of 0"; fi
else
  type_line 'echo errorlevel=%ERRORLEVEL%'
  settle || true
  got=$(answer 'echo errorlevel=%ERRORLEVEL%')
  if [[ $got == errorlevel=0 ]]; then echo "ok: Ctrl+C: errorlevel=0"
  else bad "Ctrl+C: \"$got\" instead of errorlevel=0"; fi
fi
if wine_exec "$WINE64" reg query 'HKCU\Software\VORN' </dev/null >/dev/null 2>&1; then
  bad "Ctrl+C: the key is still there"
else
  echo "ok: Ctrl+C: the key is gone"
fi
# the backup whole: the key and each of its subkeys, each with its value
sections=$(iconv -f UTF-16 -t UTF-8 "$backup" 2>/dev/null | grep -c '^\[HKEY_CURRENT_USER\\Software\\VORN' || true)
values=$(iconv -f UTF-16 -t UTF-8 "$backup" 2>/dev/null | grep -c '^"value"=' || true)
if [[ $sections == $((keys + 1)) && $values == "$keys" ]]; then echo "ok: Ctrl+C: the backup holds all $keys keys"
else bad "Ctrl+C: the backup holds $sections sections and $values values instead of $((keys + 1)) and $keys"; fi

if [[ $status -ne 0 ]]; then echo "---- the terminal:"; pane; fi
exit $status
