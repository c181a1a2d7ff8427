#!/usr/bin/env bash
# Makes 32-bit x86 Linux programs run. Where the kernel runs them natively
# nothing is changed; otherwise qemu-user 10 or later is installed (from the
# release's own suite when it has one, else from its backports suite) and
# registered in binfmt_misc for i386 ELF with the F flag. (Older qemu, such as
# Debian 12's 7.2, mishandles Wine's fixed-address reservations and takes
# about a minute to start each 32-bit Windows program.)
#
# binfmt_misc is shared by every root and container on the machine. An entry
# is removed only when its interpreter is a file of this root that runs, is
# the very file that runs i386 programs here, and reports a version below 10.
set -euo pipefail

log() { printf 'setup: %s\n' "$*" >&2; }

binfmt=/proc/sys/fs/binfmt_misc
apt_etc=/etc/apt
os_release=/etc/os-release
entry_name=qemu-i386
min_qemu_major=10

# Writes a static i386 ELF to $1 that exits with status 42; with "wait" as $2
# it first waits for a signal.
write_probe() {
  local code='\xb8\x01\x00\x00\x00\xbb\x2a\x00\x00\x00\xcd\x80' size='\x60'
  if [[ ${2:-} == wait ]]; then code='\xb8\x1d\x00\x00\x00\xcd\x80'$code; size='\x67'; fi
  printf '%b' '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08'"$size"'\x00\x00\x00'"$size"'\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00'"$code" >"$1"
  chmod +x "$1"
}

probe_i386() {
  local probe rc=0
  probe=$(mktemp)
  write_probe "$probe"
  "$probe" 2>/dev/null || rc=$?
  rm -f "$probe"
  [[ $rc -eq 42 ]]
}

# Upstream major version in a Debian version (1:10.0.2+ds-1 -> 10), or 0.
version_major() {
  local v=${1#*:}
  v=${v%%[!0-9]*}
  echo "${v:-0}"
}

qemu_major() {  # major version of the qemu-user program $1, or 0 when it does not run
  local out v=
  if out=$(timeout 10 "$1" --version 2>/dev/null); then
    v=$(sed -n 's/.*version \([0-9][0-9]*\)\..*/\1/p' <<<"$out" | head -n1)
  fi
  echo "${v:-0}"
}

mount_binfmt() {
  [[ -e $binfmt/register ]] || mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || true
}

# True when binfmt_misc entry $1 is provably an old qemu: its interpreter is
# a file of this root, the same file as $2 (the program that runs i386 ELF
# here), and reports a major version below $min_qemu_major.
old_entry() {
  local entry=$1 handler=$2 interp major
  [[ -f $entry ]] || return 1
  interp=$(sed -n 's/^interpreter //p' "$entry" | head -n1)
  [[ -n $interp && -f $interp && -x $interp && $interp -ef $handler ]] || return 1
  major=$(qemu_major "$interp")
  [[ $major -gt 0 && $major -lt $min_qemu_major ]]
}

# Removes the entries that old_entry proves old; fails when none was.
drop_old_entries() {  # handler
  local entry dropped=1
  for entry in "$binfmt"/*; do
    case ${entry##*/} in register | status) continue ;; esac
    if old_entry "$entry" "$1"; then
      log "removing the binfmt_misc entry ${entry##*/} (qemu $(qemu_major "$1"), too old)"
      echo -1 >"$entry"
      dropped=0
    fi
  done
  return $dropped
}

# Which program runs i386 ELF here: "native", "none", or the major version of
# the binfmt_misc interpreter, read from the running probe's /proc/PID/exe
# (the very file the kernel runs, wherever it lives). An interpreter older
# than $min_qemu_major is then removed where drop_old_entries can prove it.
i386_runner() {
  local probe pid i state=none
  probe=$(mktemp)
  write_probe "$probe" wait
  "$probe" </dev/null >/dev/null 2>&1 &
  pid=$!
  for i in $(seq 100); do
    [[ -e /proc/$pid/exe && /proc/$pid/exe -ef /proc/$$/exe ]] || break   # still the forked shell
    sleep 0.05
  done
  if [[ /proc/$pid/exe -ef $probe ]]; then
    state=native
  elif [[ -e /proc/$pid/exe && ! /proc/$pid/exe -ef /proc/$$/exe ]]; then
    state=$(qemu_major "/proc/$pid/exe")
    if [[ $state -lt $min_qemu_major ]] && drop_old_entries "/proc/$pid/exe"; then state=none; fi
  fi
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -f "$probe"
  echo "$state"
}

# "URI KEYRING" (KEYRING "-" when none) of the first deb source with suite $1:
# deb822 .sources files first, then one-line .list files.
archive_of_suite() {
  local suite=$1 found f
  found=$(
    for f in "$apt_etc"/sources.list.d/*.sources; do [[ -e $f ]] && cat "$f" && echo; done |
      awk -v suite="$suite" '
        function flush() { if (deb && on && hit && uri != "") { print uri, (key == "" ? "-" : key); found = 1; exit } deb = hit = 0; on = 1; uri = key = "" }
        BEGIN { on = 1 }
        /^[[:space:]]*$/ { flush(); next }
        tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
        tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == suite) hit = 1 }
        tolower($1) == "uris:" { uri = $2 }
        tolower($1) == "signed-by:" { key = $2 }
        tolower($1) == "enabled:" && tolower($2) == "no" { on = 0 }
        END { if (!found) flush() }'
  )
  if [[ -z $found ]]; then
    found=$(
      for f in "$apt_etc"/sources.list "$apt_etc"/sources.list.d/*.list; do [[ -e $f ]] && cat "$f"; done |
        awk -v suite="$suite" '
          $1 == "deb" {
            i = 2; opts = ""
            if ($i ~ /^\[/) while (i <= NF) { opts = opts " " $i; if ($(i++) ~ /\]$/) break }
            if ($(i + 1) == suite) {
              key = "-"
              if (match(opts, /signed-by=[^] ]+/)) key = substr(opts, RSTART + 10, RLENGTH - 10)
              print $i, key; exit
            }
          }'
    )
  fi
  [[ -n $found ]] && echo "$found"
}

# Adds $1-backports from the same archive as the machine's suite $1; only
# qemu is preferred from it.
add_backports() {
  local codename=$1 suite=$1-backports found uri keyring
  local list=$apt_etc/sources.list.d/$suite.sources
  archive_of_suite "$suite" >/dev/null && return 0
  if ! found=$(archive_of_suite "$codename"); then
    log "no $codename suite found in the apt sources to derive $suite from"; return 1
  fi
  read -r uri keyring <<<"$found"
  log "adding $suite from $uri"
  {
    echo "Types: deb"
    echo "URIs: $uri"
    echo "Suites: $suite"
    echo "Components: main"
    if [[ $keyring != - ]]; then echo "Signed-By: $keyring"; fi
  } >"$list"
  mkdir -p "$apt_etc/preferences.d"
  printf 'Package: qemu-user qemu-user-static qemu-user-binfmt\nPin: release n=%s\nPin-Priority: 990\n' "$suite" \
    >"$apt_etc/preferences.d/qemu-backports"
}

codename() {
  local name
  name=$(sed -n 's/^VERSION_CODENAME=//p' "$os_release" 2>/dev/null | tr -d '"'"'" | head -n1)
  [[ -n $name ]] || { log "no VERSION_CODENAME in $os_release"; return 1; }
  echo "$name"
}

# The suite to take qemu-user from: release $2 itself when its candidate
# version $1 is new enough, otherwise its backports suite.
qemu_suite() {
  if [[ $(version_major "$1") -ge $min_qemu_major ]]; then echo "$2"; else echo "$2-backports"; fi
}

install_qemu() {
  local release candidate suite
  release=$(codename)
  apt-get update -qq
  candidate=$(apt-cache policy qemu-user 2>/dev/null | sed -n 's/^ *Candidate: //p' | head -n1)
  suite=$(qemu_suite "$candidate" "$release")
  if [[ $suite != "$release" ]]; then
    add_backports "$release"
    apt-get update -qq
  fi
  log "installing qemu-user from $suite ($release has ${candidate:-none})"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends -t "$suite" qemu-user >/dev/null
}

main() {
  mount_binfmt
  local runner
  runner=$(i386_runner)
  if [[ ${CLEANUP_FORCE_QEMU:-0} != 1 ]]; then
    case $runner in
      native) exit 0 ;;
      none) ;;
      *)
        if [[ $runner -ge $min_qemu_major ]]; then exit 0; fi   # an up-to-date qemu is registered already
        log "32-bit programs run through qemu $runner, registered where it cannot be judged from here: left alone"
        exit 0 ;;
    esac
  fi

  local qemu=/usr/bin/qemu-i386
  [[ $(qemu_major "$qemu") -ge $min_qemu_major ]] || install_qemu
  if [[ $(qemu_major "$qemu") -lt $min_qemu_major ]]; then
    log "qemu-i386 $min_qemu_major or later is not available"; exit 1
  fi
  if [[ ! -e $binfmt/register ]]; then
    log "binfmt_misc is not available: cannot run 32-bit programs"; exit 1
  fi
  if [[ -e $binfmt/$entry_name ]]; then
    log "binfmt_misc has an entry $entry_name ($(sed -n 's/^interpreter //p' "$binfmt/$entry_name")) that cannot be judged from here: left alone"
    exit 1
  fi
  log "registering $qemu for i386 ELF in binfmt_misc"
  printf '%s' ":$entry_name:M::\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x03\\x00:\\xff\\xff\\xff\\xff\\xff\\xfe\\xfe\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:$qemu:F" >"$binfmt/register"
  probe_i386 || { log "32-bit programs still do not run"; exit 1; }
}

# Sourced by tests/setup-i386-test.sh for its functions.
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then main "$@"; fi
