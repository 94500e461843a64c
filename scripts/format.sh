#!/usr/bin/env bash
# Formats the C++ sources with clang-format (.clang-format at the top), or with --check lists the
# files that are not formatted and fails. Files written by programs are left as they come:
# cmd_monitor/generated/ and the .inc tables.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
command -v clang-format >/dev/null || { echo "[format] clang-format is missing: run scripts/setup.sh" >&2; exit 1; }
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' | grep -v '^cmd_monitor/generated/')
if [ "${1:-}" = --check ]; then
  bad=()
  for f in "${files[@]}"; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
  done
  if [ "${#bad[@]}" -gt 0 ]; then
    printf '[format] not formatted (run scripts/format.sh): %s\n' "${bad[@]}" >&2
    exit 1
  fi
  echo "[format] ${#files[@]} files formatted"
else
  clang-format -i "${files[@]}"
fi
