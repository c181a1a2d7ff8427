#!/usr/bin/env bash
# Checks the C++ sources under src/, tests/ and bench/: their formatting
# (.clang-format) and static analysis (.clang-tidy) against the real target,
# 32-bit MinGW-w64, from the release build's compile database. Installs what
# is missing; needs neither Wine nor a display. Fails on any finding.
#
# Both tools are pinned to LLVM 19, in Debian 12 and 13 alike: clang-format 14
# formats some lines differently, and each clang-tidy release has other checks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
llvm=19
log() { printf 'lint: %s\n' "$*" >&2; }

bash "$root/scripts/setup.sh" cmake make g++-mingw-w64-i686 binutils-mingw-w64-i686 mingw-w64-i686-dev doctest-dev \
  "clang-format-$llvm" "clang-tidy-$llvm"
cd "$root"
failed=0
started=$SECONDS

mapfile -t sources < <(find src tests bench -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
if ! "clang-format-$llvm" --dry-run --Werror "${sources[@]}"; then
  log "not formatted; fix with: find src tests bench \( -name '*.cpp' -o -name '*.h' \) -exec clang-format-$llvm -i {} +"
  failed=1
fi

build=build/release
cmake --preset release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# The translation units of the compile database (headers come with them),
# largest first so that the slowest do not start last.
mapfile -t units < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" |
  awk -v root="$root/" 'index($0, root) == 1 && substr($0, length(root) + 1) ~ /^(src|tests|bench)\/.*\.cpp$/' |
  sort -u | xargs -d '\n' stat -c '%s %n' | sort -rn | cut -d' ' -f2-)
[[ ${#units[@]} -gt 0 ]] || { log "no sources in $build/compile_commands.json"; exit 1; }

# The cross g++'s own include path: its C++ library first, then MinGW-w64's
# headers. GCC's private headers (intrinsics, limits.h) are left out: clang
# has its own.
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
gcc_private=$(realpath -m "$("$cxx" -print-file-name=include)")
args=(--quiet -p "$build" --extra-arg-before=--target=i686-w64-mingw32 --extra-arg=-nostdinc++ --extra-arg=-nostdlibinc)
while read -r dir; do
  dir=$(realpath -m "$dir")
  case $dir in
    "$gcc_private" | "$gcc_private"-fixed) ;;
    */c++ | */c++/*) args+=("--extra-arg=-isystem$dir") ;;
    *) args+=("--extra-arg=-idirafter$dir") ;;
  esac
done < <("$cxx" -E -x c++ -v /dev/null 2>&1 | sed -n '/^#include <\.\.\.> search starts here:$/,/^End of search list\.$/s/^ //p')

# One clang-tidy per translation unit, as many at once as there are cores;
# each prints its findings in one piece, and only when it has any.
tidy() {
  local out
  out=$("clang-tidy-$llvm" "$@" 2>&1) && return 0
  printf '%s\n' "$out" | grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$'
  return 1
}
export -f tidy
export llvm
if ! printf '%s\0' "${units[@]}" | xargs -0 -n1 -P"$(nproc)" bash -c 'tidy "$@"' tidy "${args[@]}"; then
  log "clang-tidy found the problems above"
  failed=1
fi

if [[ $failed -ne 0 ]]; then
  log "FAILED in $((SECONDS - started)) s"
  exit 1
fi
log "${#sources[@]} files formatted, ${#units[@]} translation units without findings, in $((SECONDS - started)) s"
