#!/usr/bin/env bash
# Two builds of the same sources in different folders give byte-identical
# CleanupVORN.exe and CleanupVORN.com, and so do the builds under test.
# usage: reproducible.sh SOURCE_DIR BUILT_EXE (the .com beside it)
set -euo pipefail
src=$1
built_exe=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/cleanupvorn-repro.XXXXXX")
trap 'rm -rf "$work"' EXIT

dirs=("$work/a" "$work/another/deeper/folder")
for dir in "${dirs[@]}"; do
  mkdir -p "$dir"
  tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$dir" -xf -
  (cd "$dir" && cmake --preset release -DBUILD_TESTING=OFF >/dev/null &&
     cmake --build --preset release --target CleanupVORN CleanupVORN_com -j"$(nproc)" >/dev/null)
done
status=0
for built in "$built_exe" "${built_exe%.exe}.com"; do
  for dir in "${dirs[@]}"; do
    copy=$dir/build/release/$(basename "$built")
    if cmp "$copy" "$built"; then
      echo "identical: ${copy#"$work"/} and $built"
    else
      status=1
    fi
    # no name of the folder it was built in
    if grep -q -a -F -e "$dir" "$copy"; then
      echo "build paths inside $copy"; status=1
    fi
  done
  if grep -q -a -F -e "$src" "$built"; then
    echo "build paths inside $built"; status=1
  fi
done
exit $status
