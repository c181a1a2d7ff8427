#!/usr/bin/env bash
# Signs the programs with Authenticode (osslsigncode) and writes each signed
# copy and its SHA-256 (sha256sum format) beside each other; the unsigned
# inputs are left as they are.
#
# usage: sign.sh [DIR | FILE [SIGNED_FILE]]
#   DIR          signs DIR/CleanupVORN.exe and DIR/CleanupVORN.com into DIR/signed/;
#                default: build/release, set up and built first
#   FILE         one program (.exe or .com)
#   SIGNED_FILE  default: signed/<name of FILE> in FILE's folder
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

[[ $# -le 2 ]] || fail "usage: sign.sh [DIR | FILE [SIGNED_FILE]]"

for var in CLEANUP_SIGN_CERT CLEANUP_SIGN_KEY; do
  [[ -n ${!var:-} ]] || fail "$var is not set: name the code-signing certificate (CLEANUP_SIGN_CERT) and its private key (CLEANUP_SIGN_KEY)"
done
for var in CLEANUP_SIGN_CERT CLEANUP_SIGN_KEY CLEANUP_SIGN_PASS_FILE; do
  [[ -z ${!var:-} || -r ${!var} ]] || fail "$var: cannot read ${!var}"
done
if [[ -n ${CLEANUP_SIGN_PASS_FILE:-} && -n ${CLEANUP_SIGN_PASS:-} ]]; then
  fail "set CLEANUP_SIGN_PASS_FILE or CLEANUP_SIGN_PASS, not both"
fi

if [[ $# -eq 0 ]]; then
  "$root/scripts/setup.sh"
  "$root/scripts/build.sh" >/dev/null
  set -- "$root/build/release"
fi

if [[ -d $1 ]]; then
  [[ $# -eq 1 ]] || fail "usage: sign.sh [DIR | FILE [SIGNED_FILE]]"
  inputs=("$1/CleanupVORN.exe" "$1/CleanupVORN.com")
  outputs=("$1/signed/CleanupVORN.exe" "$1/signed/CleanupVORN.com")
else
  inputs=("$1")
  outputs=("${2:-$(dirname "$1")/signed/$(basename "$1")}")
fi
for i in "${!inputs[@]}"; do
  [[ -f ${inputs[i]} ]] || fail "no program to sign: ${inputs[i]}"
  [[ $(realpath -m "${outputs[i]}") != $(realpath "${inputs[i]}") ]] ||
    fail "the signed copy must not replace ${inputs[i]}"
done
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

# Every file signed first, then all written: a failure writes nothing.
for i in "${!inputs[@]}"; do
  name=$(basename "${outputs[i]}")
  mkdir "$work/$i"
  if ! osslsigncode "${args[@]}" -in "${inputs[i]}" -out "$work/$i/$name" </dev/null >"$work/log" 2>&1 \
       3< <(printf '%s' "${CLEANUP_SIGN_PASS:-}"); then
    cat "$work/log" >&2
    fail "osslsigncode could not sign ${inputs[i]}"
  fi
  (cd "$work/$i" && sha256sum "$name" >"$name.sha256")
done
for i in "${!inputs[@]}"; do
  out=${outputs[i]}
  name=$(basename "$out")
  mkdir -p "$(dirname "$out")"
  mv -f "$work/$i/$name" "$out"
  mv -f "$work/$i/$name.sha256" "$out.sha256"
  printf 'signed: %s\n' "$out"
  cat "$out.sha256"
done
