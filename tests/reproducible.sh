#!/usr/bin/env bash
# Two builds of the same sources in different folders give byte-identical
# executables, and so does the build under test.
# usage: reproducible.sh SOURCE_DIR BUILT_EXE
set -euo pipefail
src=$1
built=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/cleanupvorn-repro.XXXXXX")
trap 'rm -rf "$work"' EXIT

exes=()
for dir in "$work/a" "$work/another/deeper/folder"; do
  mkdir -p "$dir"
  tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$dir" -xf -
  (cd "$dir" && cmake --preset release -DBUILD_TESTING=OFF >/dev/null &&
     cmake --build --preset release --target CleanupVORN -j"$(nproc)" >/dev/null)
  exes+=("$dir/build/release/CleanupVORN.exe")
done
status=0
for exe in "${exes[@]}"; do
  if cmp "$exe" "$built"; then
    echo "identical: ${exe#"$work"/} and $built"
  else
    status=1
  fi
done
# no build folder names inside
if grep -q -a -F -e "$work" -e "$src" "$built"; then
  echo "build paths inside $built"; status=1
fi
exit $status
