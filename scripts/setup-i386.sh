#!/usr/bin/env bash
# Makes 32-bit x86 Linux programs run. Where the kernel runs them natively
# nothing is changed; otherwise qemu-user 10 from bookworm-backports is
# installed and registered in binfmt_misc for i386 ELF with the F flag.
# (Bookworm's own qemu 7.2 mishandles Wine's fixed-address reservations and
# takes about a minute to start each 32-bit Windows program.)
set -euo pipefail

log() { printf 'setup: %s\n' "$*" >&2; }

binfmt=/proc/sys/fs/binfmt_misc
entry_name=qemu-i386
min_qemu_major=10

# A 96-byte static i386 ELF that exits with status 42.
probe_i386() {
  local probe
  probe=$(mktemp)
  printf '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08\x60\x00\x00\x00\x60\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00\xb8\x01\x00\x00\x00\xbb\x2a\x00\x00\x00\xcd\x80' >"$probe"
  chmod +x "$probe"
  local rc=0
  "$probe" 2>/dev/null || rc=$?
  rm -f "$probe"
  [[ $rc -eq 42 ]]
}

qemu_major() {  # major version of the qemu-i386 at $1, or 0
  local v
  v=$("$1" --version 2>/dev/null | sed -n 's/.*version \([0-9]*\)\..*/\1/p' | head -n1)
  echo "${v:-0}"
}

mount_binfmt() {
  [[ -e $binfmt/register ]] || mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || true
}

# An older qemu registered for i386 would be slow; drop it.
drop_old_entry() {
  [[ -e $binfmt/$entry_name ]] || return 0
  local interp
  interp=$(sed -n 's/^interpreter //p' "$binfmt/$entry_name")
  if [[ $(qemu_major "$interp") -lt $min_qemu_major ]]; then
    log "removing the binfmt entry for $interp (too old)"
    echo -1 >"$binfmt/$entry_name"
  fi
}

# The bookworm-backports suite, from the same archive as the machine's bookworm suite.
add_backports() {
  local list=/etc/apt/sources.list.d/bookworm-backports.sources
  [[ -e $list ]] && return 0
  local uri keyring
  read -r uri keyring < <(
    {
      for f in /etc/apt/sources.list.d/*.sources; do [[ -e $f ]] && cat "$f" && echo; done
    } | awk '
      /^[[:space:]]*$/ { if (deb && bookworm && uri != "") { print uri, (key == "" ? "-" : key); exit } deb = bookworm = 0; uri = key = ""; next }
      tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
      tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == "bookworm") bookworm = 1 }
      tolower($1) == "uris:" { uri = $2 }
      tolower($1) == "signed-by:" { key = $2 }
      END { if (deb && bookworm && uri != "") print uri, (key == "" ? "-" : key) }
    ' | head -n1
  ) || true
  if [[ -z ${uri:-} && -e /etc/apt/sources.list ]]; then
    read -r uri < <(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { if ($(i+1) == "bookworm") { print $i; exit } } }' /etc/apt/sources.list) || true
    keyring=-
  fi
  if [[ -z ${uri:-} ]]; then
    log "no bookworm suite found in the apt sources to derive bookworm-backports from"; return 1
  fi
  log "adding bookworm-backports from $uri"
  {
    echo "Types: deb"
    echo "URIs: $uri"
    echo "Suites: bookworm-backports"
    echo "Components: main"
    [[ $keyring != - ]] && echo "Signed-By: $keyring"
  } >"$list"
  # Only qemu comes from backports.
  cat >/etc/apt/preferences.d/qemu-backports <<'PIN'
Package: qemu-user qemu-user-static qemu-user-binfmt
Pin: release n=bookworm-backports
Pin-Priority: 990
PIN
}

mount_binfmt
if [[ -d $binfmt && -e $binfmt/register ]]; then drop_old_entry; fi

if [[ ${CLEANUP_FORCE_QEMU:-0} != 1 ]] && probe_i386; then
  exit 0   # native, or an up-to-date qemu is registered already
fi

qemu=/usr/bin/qemu-i386
if [[ $(qemu_major "$qemu") -lt $min_qemu_major ]]; then
  add_backports
  apt-get update -qq
  log "installing qemu-user from bookworm-backports"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends -t bookworm-backports qemu-user >/dev/null
fi
if [[ $(qemu_major "$qemu") -lt $min_qemu_major ]]; then
  log "qemu-i386 $min_qemu_major or later is not available"; exit 1
fi
if [[ ! -e $binfmt/register ]]; then
  log "binfmt_misc is not available: cannot run 32-bit programs"; exit 1
fi
[[ -e $binfmt/$entry_name ]] && echo -1 >"$binfmt/$entry_name"
log "registering $qemu for i386 ELF in binfmt_misc"
printf '%s' ":$entry_name:M::\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x03\\x00:\\xff\\xff\\xff\\xff\\xff\\xfe\\xfe\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:$qemu:F" >"$binfmt/register"
probe_i386 || { log "32-bit programs still do not run"; exit 1; }
