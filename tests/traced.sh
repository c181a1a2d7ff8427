#!/usr/bin/env bash
# The traced suite: Wine writes the debug traces of a Windows process to the
# Linux standard error it inherits, not to its redirected handles, so the
# suite's own standard error goes to a file that its cases read (CLEANUP_TRACE,
# a Z: path) while the runs they start with WINEDEBUG set write to it.
# usage: traced.sh TEST_PROGRAM PROGRAM STANDIN (within scripts/test.sh's scratch prefix)
set -euo pipefail
# shellcheck source=../scripts/wine-env.sh
source "$(dirname "$0")/../scripts/wine-env.sh"
if [[ ${CLEANUP_SCRATCH_PREFIX:-} != 1 || -z ${WINE_ENV_DIR:-} ]]; then
  echo "traced.sh: run it through scripts/test.sh, which makes a scratch Wine prefix" >&2; exit 2
fi
tests=$1 program=$2 standin=$3
trace=$WINE_ENV_DIR/trace.log
: >"$trace"
status=0
CLEANUP_TRACE=$trace wine_exec wine "$tests" --test-suite=traced "$program" "$standin" 2>"$trace" || status=$?
rm -f "$trace"
exit "$status"
