#!/usr/bin/env bash
# Fails when a C or C++ file git tracks is not formatted as .clang-format says.
# The version is pinned: another clang-format release may format the same file differently.
# `tools/format-check.sh --fix` formats the files in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=clang-format-14
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp')
else
  mapfile -t files < <(find . -path './build*' -prune -o -name node_modules -prune -o \
    \( -name '*.c' -o -name '*.h' -o -name '*.cpp' \) -type f -print | sort)
fi
if [ "${1:-}" = "--fix" ]; then
  "$formatter" -i "${files[@]}"
  exit 0
fi
if ! "$formatter" --dry-run --Werror "${files[@]}" 2>/dev/null; then
  echo "files not formatted (run tools/format-check.sh --fix):"
  for f in "${files[@]}"; do
    "$formatter" --dry-run --Werror "$f" >/dev/null 2>&1 || echo "  $f"
  done
  exit 1
fi
echo "=== ${#files[@]} files formatted"
