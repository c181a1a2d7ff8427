#!/usr/bin/env bash
# Every doctest suite of the test program is run by some ctest entry: named
# by suite_test() in tests/CMakeLists.txt or by --test-suite= in a script
# here. A test case in a suite that no entry names (or in no suite) never runs.
# usage: suites-listed.sh SOURCE_DIR TEST_PROGRAM (within scripts/test.sh's scratch prefix)
set -euo pipefail
src=$1
tests=$2
# shellcheck source=../scripts/wine-env.sh
source "$(dirname "$0")/../scripts/wine-env.sh"
if [[ ${CLEANUP_SCRATCH_PREFIX:-} != 1 ]]; then
  echo "suites-listed.sh: run it through scripts/test.sh, which makes a scratch Wine prefix" >&2; exit 2
fi

listed=$({
  sed -n 's/^[[:space:]]*suite_test([^[:space:])]*[[:space:]]\{1,\}\([^[:space:])]*\).*/\1/p' "$src/tests/CMakeLists.txt"
  grep -ho -e '--test-suite=[A-Za-z0-9_-]*' "$src"/tests/*.sh | cut -d= -f2
} | sort -u)

# doctest lists the suites between the rules after "listing all test suites";
# --no-skip: suites whose cases run only when asked (set-dpi) too.
out=$(wine_exec wine "$tests" --list-test-suites --no-skip </dev/null | tr -d '\r')
defined=$(awk '/listing all test suites/ { getline; inside = 1; next }
               inside && /^=+$/ { exit }
               inside { print }' <<<"$out" | sort -u)
if [[ -z $defined ]]; then
  echo "FAIL: no suites listed by $tests --list-test-suites:"; echo "$out"; exit 1
fi

status=0
while IFS= read -r suite; do
  if [[ -z $suite ]]; then
    echo "FAIL: test cases outside any suite: no ctest entry runs them"; status=1
  elif ! grep -qxF -e "$suite" <<<"$listed"; then
    echo "FAIL: suite \"$suite\" is run by no ctest entry (suite_test in tests/CMakeLists.txt)"; status=1
  else
    echo "ok: $suite"
  fi
done <<<"$defined"
exit $status
