#!/usr/bin/env bash
# Fails when a C++ file changed since the style was set (the last commit that
# touched .clang-format) is not as clang-format writes it. Changes not yet
# committed count too. Usage: scripts/check-format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || bash scripts/install-deps.sh server clang-format
base=$(git log -1 --format=%H -- .clang-format)
mapfile -t files < <(git diff --name-only --diff-filter=ACMR "$base" -- '*.cc' '*.h'; git ls-files --others --exclude-standard -- '*.cc' '*.h')
if [ ${#files[@]} -eq 0 ]; then
  exit 0
fi
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "check-format: the files above are not formatted; run scripts/check-format.sh --fix" >&2
  exit 1
fi
