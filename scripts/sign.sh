#!/usr/bin/env bash
# Signs the program with Authenticode (osslsigncode) and writes the signed copy
# and its SHA-256 (sha256sum format) beside each other; the unsigned input is
# left as it is.
#
# usage: sign.sh [EXE [SIGNED_EXE]]
#   EXE         default: build/release/CleanupVORN.exe, set up and built first
#   SIGNED_EXE  default: signed/<name of EXE> in EXE's folder
#
# The certificate and key come from the environment, never from the repository:
#   CLEANUP_SIGN_CERT       certificate file, PEM or DER; for a chain, PEM with
#                           the signing certificate first
#   CLEANUP_SIGN_KEY        private key file, PEM or DER
#   CLEANUP_SIGN_PASS_FILE  optional: file holding the key's password
#   CLEANUP_SIGN_PASS       optional: the key's password itself
#   CLEANUP_SIGN_TS_URL     optional: RFC 3161 timestamp server URL
# The password reaches osslsigncode through a file descriptor, never on its
# command line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

fail() { printf 'sign: %s\n' "$*" >&2; exit 1; }

[[ $# -le 2 ]] || fail "usage: sign.sh [EXE [SIGNED_EXE]]"

for var in CLEANUP_SIGN_CERT CLEANUP_SIGN_KEY; do
  [[ -n ${!var:-} ]] || fail "$var is not set: name the code-signing certificate (CLEANUP_SIGN_CERT) and its private key (CLEANUP_SIGN_KEY)"
done
for var in CLEANUP_SIGN_CERT CLEANUP_SIGN_KEY CLEANUP_SIGN_PASS_FILE; do
  [[ -z ${!var:-} || -r ${!var} ]] || fail "$var: cannot read ${!var}"
done
if [[ -n ${CLEANUP_SIGN_PASS_FILE:-} && -n ${CLEANUP_SIGN_PASS:-} ]]; then
  fail "set CLEANUP_SIGN_PASS_FILE or CLEANUP_SIGN_PASS, not both"
fi

if [[ $# -ge 1 ]]; then
  exe=$1
else
  "$root/scripts/setup.sh"
  "$root/scripts/build.sh" >/dev/null
  exe=$root/build/release/CleanupVORN.exe
fi
[[ -f $exe ]] || fail "no program to sign: $exe"
out=${2:-$(dirname "$exe")/signed/$(basename "$exe")}
[[ $(realpath -m "$out") != $(realpath "$exe") ]] || fail "the signed copy must not replace $exe"
command -v osslsigncode >/dev/null || fail "osslsigncode is missing (scripts/setup.sh installs it)"

args=(sign -certs "$CLEANUP_SIGN_CERT" -key "$CLEANUP_SIGN_KEY" -h sha256 -n CleanupVORN)
if [[ -n ${CLEANUP_SIGN_PASS_FILE:-} ]]; then
  args+=(-readpass "$CLEANUP_SIGN_PASS_FILE")
elif [[ -n ${CLEANUP_SIGN_PASS:-} ]]; then
  args+=(-readpass /dev/fd/3)
fi
[[ -z ${CLEANUP_SIGN_TS_URL:-} ]] || args+=(-ts "$CLEANUP_SIGN_TS_URL")

work=$(mktemp -d "${TMPDIR:-/tmp}/cleanupvorn-sign.XXXXXX")
trap 'rm -rf "$work"' EXIT
name=$(basename "$out")
if ! osslsigncode "${args[@]}" -in "$exe" -out "$work/$name" </dev/null >"$work/log" 2>&1 \
     3< <(printf '%s' "${CLEANUP_SIGN_PASS:-}"); then
  cat "$work/log" >&2
  fail "osslsigncode could not sign $exe"
fi
(cd "$work" && sha256sum "$name" >"$name.sha256")

mkdir -p "$(dirname "$out")"
mv -f "$work/$name" "$out"
mv -f "$work/$name.sha256" "$out.sha256"
printf 'signed: %s\n' "$out"
cat "$out.sha256"
