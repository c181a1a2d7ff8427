#!/usr/bin/env bash
# scripts/sign.sh with a throwaway self-signed code-signing certificate: the
# signed copies (one file, or CleanupVORN.exe and CleanupVORN.com of a folder)
# verify against it, their .sha256 match, one changed byte breaks the
# signature, a local time-stamp server's timestamp is embedded, the unsigned
# inputs are untouched, and missing or wrong settings fail without writing
# anything.
# usage: signing.sh SOURCE_DIR BUILT_EXE (the .com beside it)
set -euo pipefail
sign=$1/scripts/sign.sh
tsa_server=$1/tests/tsa_server.py
built=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/cleanupvorn-signing.XXXXXX")
tsa_pid=
trap '[[ -z $tsa_pid ]] || kill "$tsa_pid" 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"
status=0
bad() { echo "FAIL: $*"; status=1; }
ok() { echo "ok: $*"; }

# A self-signed certificate with an encrypted key, and an unrelated one.
selfsigned() {  # NAME PASSWORD
  openssl req -x509 -newkey rsa:2048 -days 2 -subj "/CN=CleanupVORN test $1" \
    -addext extendedKeyUsage=codeSigning -addext keyUsage=digitalSignature \
    -keyout "$1.key" -out "$1.pem" -passout "pass:$2" 2>/dev/null
}
selfsigned signer 'pass word'
selfsigned stranger other
printf 'pass word\n' >pass.txt

mkdir unsigned
cp "$built" unsigned/CleanupVORN.exe
cp "${built%.exe}.com" unsigned/CleanupVORN.com
exe=$work/unsigned/CleanupVORN.exe
com=$work/unsigned/CleanupVORN.com
sums_before=$(sha256sum "$exe" "$com")

unset CLEANUP_SIGN_CERT CLEANUP_SIGN_KEY CLEANUP_SIGN_PASS CLEANUP_SIGN_PASS_FILE CLEANUP_SIGN_TS_URL

verifies() {  # FILE CA
  osslsigncode verify -CAfile "$2" -in "$1" >"$work/verify.log" 2>&1
}

# --- settings that must fail, each writing nothing -------------------------
# name | expected text in the message | environment
failing=(
  "nothing set|CLEANUP_SIGN_CERT is not set|"
  "no key|CLEANUP_SIGN_KEY is not set|CLEANUP_SIGN_CERT=signer.pem"
  "no certificate|CLEANUP_SIGN_CERT is not set|CLEANUP_SIGN_KEY=signer.key"
  "certificate file missing|CLEANUP_SIGN_CERT: cannot read|CLEANUP_SIGN_CERT=absent.pem CLEANUP_SIGN_KEY=signer.key"
  "password file missing|CLEANUP_SIGN_PASS_FILE: cannot read|CLEANUP_SIGN_CERT=signer.pem CLEANUP_SIGN_KEY=signer.key CLEANUP_SIGN_PASS_FILE=absent.txt"
  "two passwords|not both|CLEANUP_SIGN_CERT=signer.pem CLEANUP_SIGN_KEY=signer.key CLEANUP_SIGN_PASS_FILE=pass.txt CLEANUP_SIGN_PASS=x"
  "wrong password|could not sign|CLEANUP_SIGN_CERT=signer.pem CLEANUP_SIGN_KEY=signer.key CLEANUP_SIGN_PASS=wrong"
  "key of another certificate|could not sign|CLEANUP_SIGN_CERT=signer.pem CLEANUP_SIGN_KEY=stranger.key CLEANUP_SIGN_PASS=other"
  "timestamp server unreachable|could not sign|CLEANUP_SIGN_CERT=signer.pem CLEANUP_SIGN_KEY=signer.key CLEANUP_SIGN_PASS_FILE=pass.txt CLEANUP_SIGN_TS_URL=http://127.0.0.1:9/"
)
for row in "${failing[@]}"; do
  IFS='|' read -r name expected settings <<<"$row"
  rc=0
  # shellcheck disable=SC2086
  env $settings bash "$sign" "$exe" "$work/out/CleanupVORN.exe" </dev/null >/dev/null 2>"$work/err" || rc=$?
  if [[ $rc -eq 0 ]]; then bad "$name: exit code 0"
  elif ! grep -qF "$expected" "$work/err"; then bad "$name: no \"$expected\" in: $(tail -n1 "$work/err")"
  elif [[ -e $work/out ]]; then bad "$name: wrote $(ls -A "$work/out")"
  else ok "$name fails: $(tail -n1 "$work/err")"
  fi
done

# A folder without its CleanupVORN.com: nothing signed, nothing written.
mkdir exe-only
cp "$exe" exe-only/
rc=0
CLEANUP_SIGN_CERT=signer.pem CLEANUP_SIGN_KEY=signer.key CLEANUP_SIGN_PASS_FILE=pass.txt \
  bash "$sign" "$work/exe-only" </dev/null >/dev/null 2>"$work/err" || rc=$?
if [[ $rc -eq 0 ]]; then bad "a folder without CleanupVORN.com: exit code 0"
elif ! grep -qF "no program to sign: $work/exe-only/CleanupVORN.com" "$work/err"; then
  bad "a folder without CleanupVORN.com: $(tail -n1 "$work/err")"
elif [[ -e $work/exe-only/signed ]]; then bad "a folder without CleanupVORN.com: wrote $(ls -A exe-only/signed)"
else ok "a folder without CleanupVORN.com fails: $(tail -n1 "$work/err")"
fi

# --- signing ----------------------------------------------------------------
# Password from the environment, one file, explicit output; then from a file,
# the whole folder, default outputs.
export CLEANUP_SIGN_CERT=signer.pem CLEANUP_SIGN_KEY=signer.key
CLEANUP_SIGN_PASS='pass word' bash "$sign" "$exe" "$work/out/CleanupVORN.exe" >/dev/null ||
  bad "signing with CLEANUP_SIGN_PASS failed"
CLEANUP_SIGN_PASS_FILE=pass.txt bash "$sign" "$work/unsigned" >/dev/null ||
  bad "signing the folder with CLEANUP_SIGN_PASS_FILE failed"

for signed in "$work/out/CleanupVORN.exe" "$work/unsigned/signed/CleanupVORN.exe" \
              "$work/unsigned/signed/CleanupVORN.com"; do
  shown=${signed#"$work"/}
  unsigned=$work/unsigned/$(basename "$signed")
  if [[ ! -f $signed ]]; then bad "$shown not written"; continue; fi
  if verifies "$signed" signer.pem; then ok "$shown verifies against the signing certificate"
  else bad "$shown does not verify:"; cat verify.log; fi
  if verifies "$signed" stranger.pem; then bad "$shown verifies against an unrelated certificate"
  else ok "$shown does not verify against an unrelated certificate"; fi
  if (cd "$(dirname "$signed")" && sha256sum --check --quiet "$(basename "$signed").sha256"); then
    ok "$shown.sha256 matches"
  else bad "$shown.sha256 does not match"; fi
  cmp -s "$signed" "$unsigned" && bad "$shown is the unsigned file"

  # One byte in the middle of the program's own bytes, which the signature covers.
  cp "$signed" corrupt.exe
  offset=$(($(stat -c %s "$unsigned") / 2))
  byte=$(od -An -tu1 -j "$offset" -N1 corrupt.exe | tr -d ' ')
  # shellcheck disable=SC2059
  printf "$(printf '\\%03o' $((byte ^ 0xff)))" | dd of=corrupt.exe bs=1 seek="$offset" conv=notrunc status=none
  if verifies corrupt.exe signer.pem; then bad "$shown with byte $offset changed still verifies"
  else ok "$shown with byte $offset changed fails verification"; fi
done

# --- timestamp ----------------------------------------------------------------
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=CleanupVORN test TSA" \
  -addext extendedKeyUsage=critical,timeStamping -addext keyUsage=digitalSignature \
  -keyout tsa.key -out tsa.pem 2>/dev/null
echo 01 >tsa.serial
cat >tsa.cnf <<'EOF'
[ tsa ]
default_tsa = test_tsa
[ test_tsa ]
serial = tsa.serial
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
ess_cert_id_alg = sha256
EOF
python3 "$tsa_server" tsa.cnf tsa.pem tsa.key tsa.port 2>tsa.log &
tsa_pid=$!
for _ in $(seq 100); do [[ -e tsa.port ]] && break; sleep 0.1; done
timestamped() {  # FILE TSA_CA: the timestamp's signature verifies against TSA_CA
  osslsigncode verify -CAfile signer.pem -TSA-CAfile "$2" -in "$1" 2>&1 |
    grep -q 'Timestamp Server Signature verification: ok'
}
if [[ ! -e tsa.port ]]; then
  bad "the local time-stamp server did not start: $(cat tsa.log)"
elif ! CLEANUP_SIGN_PASS_FILE=pass.txt CLEANUP_SIGN_TS_URL="http://127.0.0.1:$(cat tsa.port)/" \
       bash "$sign" "$exe" "$work/stamped/CleanupVORN.exe" >/dev/null; then
  bad "signing with a timestamp failed: $(cat tsa.log)"
elif ! timestamped stamped/CleanupVORN.exe tsa.pem; then
  bad "stamped/CleanupVORN.exe carries no timestamp that verifies against the time-stamp server"
elif timestamped stamped/CleanupVORN.exe stranger.pem; then
  bad "stamped/CleanupVORN.exe's timestamp verifies against an unrelated certificate"
elif ! verifies stamped/CleanupVORN.exe signer.pem; then
  bad "stamped/CleanupVORN.exe does not verify"
else
  ok "stamped/CleanupVORN.exe carries a timestamp that verifies against the time-stamp server only"
fi

[[ $(sha256sum "$exe" "$com") == "$sums_before" ]] || bad "the unsigned inputs changed"
exit $status
