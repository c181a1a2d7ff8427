#!/usr/bin/env bash
# scripts/setup-i386.sh's decisions, on fakes in a scratch folder: which
# binfmt_misc entries it may remove, and where it finds the archive for a
# backports suite. Never touches the real binfmt_misc or apt configuration.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/setup-i386.sh
source "$root/scripts/setup-i386.sh"
set +e

work=$(mktemp -d "${TMPDIR:-/tmp}/cleanupvorn-i386.XXXXXX")
trap 'rm -rf "$work"' EXIT
binfmt=$work/binfmt
apt_etc=$work/apt
os_release=$work/os-release

failures=0
check() {  # description, then a command that must succeed
  local what=$1; shift
  if "$@"; then echo "  ok    $what"; else echo "  FAIL  $what"; failures=$((failures + 1)); fi
}
not() { ! "$@"; }

# --- binfmt_misc entries ------------------------------------------------------

fake_qemu() {  # path, --version output, exit status
  mkdir -p "$(dirname "$1")"
  printf '#!/bin/sh\necho %q\nexit %s\n' "$2" "${3:-0}" >"$1"
  chmod +x "$1"
}
fake_entry() {  # name, interpreter
  printf 'enabled\ninterpreter %s\nflags: F\noffset 0\nmagic 7f454c46010101\n' "$2" >"$binfmt/$1"
}
removed() { [[ $(cat "$binfmt/$1") == -1 ]]; }

mkdir -p "$binfmt"
echo "registered, never to be written" >"$binfmt/register"
echo enabled >"$binfmt/status"
fake_qemu "$work/bin/qemu-old" "qemu-i386 version 7.2.19 (Debian 1:7.2+dfsg-7+deb12u13)"
fake_qemu "$work/bin/qemu-new" "qemu-i386 version 10.0.2 (Debian 1:10.0.2+ds-1)"
fake_qemu "$work/bin/qemu-broken" "qemu-i386 version 7.2.0" 1
fake_qemu "$work/bin/not-qemu" "something else"
ln -s qemu-old "$work/bin/qemu-old-link"
cp "$work/bin/qemu-old" "$work/bin/qemu-old-copy"

# entry name, interpreter, the program that runs i386 ELF here, removed?
cases=(
  "old        $work/bin/qemu-old              $work/bin/qemu-old       yes"
  "old-link   $work/bin/qemu-old-link         $work/bin/qemu-old       yes"
  "elsewhere  /nonexistent/usr/bin/qemu-i386  $work/bin/qemu-old       no"
  "other-file $work/bin/qemu-old-copy         $work/bin/qemu-old       no"
  "new        $work/bin/qemu-new              $work/bin/qemu-new       no"
  "broken     $work/bin/qemu-broken           $work/bin/qemu-broken    no"
  "unversioned $work/bin/not-qemu             $work/bin/not-qemu       no"
)
for c in "${cases[@]}"; do
  read -r name interp handler expect <<<"$c"
  find "$binfmt" -type f ! -name register ! -name status -delete
  fake_entry "$name" "$interp"
  fake_entry bystander "/nonexistent/qemu-arm"
  drop_old_entries "$handler" 2>/dev/null
  if [[ $expect == yes ]]; then
    check "$name: removed" removed "$name"
  else
    check "$name: left alone" not removed "$name"
  fi
  check "$name: other entries left alone" not removed bystander
done
check "register and status never written" \
  test "$(cat "$binfmt/register" "$binfmt/status")" == "$(printf 'registered, never to be written\nenabled')"

check "version 10.0.2 read from --version" test "$(qemu_major "$work/bin/qemu-new")" == 10
check "no version from a missing program" test "$(qemu_major /nonexistent/qemu)" == 0
for v in "1:10.0.2+ds-1=10" "1:7.2+dfsg-7+deb12u13=7" "10.1.0=10" "(none)=0" "=0"; do
  check "version_major ${v%=*}" test "$(version_major "${v%=*}")" == "${v#*=}"
done
# candidate version, release, suite to install qemu-user from
for c in "1:10.0.2+ds-1 trixie trixie" "1:7.2+dfsg-7+deb12u13 bookworm bookworm-backports" \
         "(none) bookworm bookworm-backports" "1:11.0+ds-1 forky forky"; do
  read -r candidate release suite <<<"$c"
  check "qemu $candidate on $release: from $suite" test "$(qemu_suite "$candidate" "$release")" == "$suite"
done

# --- archive of a suite, backports ----------------------------------------------

mkdir -p "$apt_etc/sources.list.d"
cat >"$apt_etc/sources.list.d/debian.sources" <<'EOF'
Types: deb-src
URIs: http://src.example.org/debian
Suites: trixie
Components: main

Types: deb
URIs: http://disabled.example.org/debian
Suites: trixie
Components: main
Enabled: no

Types: deb
# a comment
URIs: http://archive.example.org/debian
Suites: trixie trixie-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://security.example.org/debian-security
Suites: trixie-security
Components: main
EOF
check "deb822: URI and keyring of trixie" \
  test "$(archive_of_suite trixie)" == "http://archive.example.org/debian /usr/share/keyrings/debian-archive-keyring.gpg"
check "deb822: a suite without Signed-By" \
  test "$(archive_of_suite trixie-security)" == "http://security.example.org/debian-security -"
check "no archive for a suite not in the sources" not archive_of_suite bookworm

rm "$apt_etc/sources.list.d/debian.sources"
cat >"$apt_etc/sources.list" <<'EOF'
# deb http://commented.example.org/debian bookworm main
deb-src http://src.example.org/debian bookworm main
deb [arch=amd64 signed-by=/etc/keys/archive.gpg] http://archive.example.org/debian bookworm main
deb http://plain.example.org/debian trixie main
EOF
check "one-line: options and keyring" \
  test "$(archive_of_suite bookworm)" == "http://archive.example.org/debian /etc/keys/archive.gpg"
check "one-line: no options" test "$(archive_of_suite trixie)" == "http://plain.example.org/debian -"

printf 'PRETTY_NAME="Debian GNU/Linux 13 (trixie)"\nVERSION_CODENAME=trixie\n' >"$os_release"
check "codename from os-release" test "$(codename)" == trixie
add_backports "$(codename)" 2>/dev/null
check "trixie-backports from trixie's archive" \
  grep -qx "URIs: http://plain.example.org/debian" "$apt_etc/sources.list.d/trixie-backports.sources"
check "trixie-backports suite" grep -qx "Suites: trixie-backports" "$apt_etc/sources.list.d/trixie-backports.sources"
check "only qemu pinned to trixie-backports" grep -qx "Pin: release n=trixie-backports" "$apt_etc/preferences.d/qemu-backports"
check "backports found once added" test "$(archive_of_suite trixie-backports)" == "http://plain.example.org/debian -"
check "no backports for a release missing from the sources" not add_backports forky 2>/dev/null
check "nothing written for it" test ! -e "$apt_etc/sources.list.d/forky-backports.sources"

echo "$failures failed"
[[ $failures -eq 0 ]]
