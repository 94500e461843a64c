#!/usr/bin/env bash
# Checks that the folders of cmd_monitor/ are layers whose includes point one way: each folder may
# include only itself and the folders listed for it below, never the program's top level (main,
# options, ...), which may include any of them. Fails naming every include that points the wrong
# way, or a folder missing from the table below.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root/cmd_monitor"

# The folders each folder may include, besides itself.
declare -A allowed=(
  [generated]=""
  [base]="generated"
  [store]="base generated"
  [http]="base generated"
  [page]="base generated"
  [auth]="base generated http"
  [api]="base generated store http page auth"
)

bad=0
for dir in */; do
  dir="${dir%/}"
  if [[ ! -v allowed[$dir] ]]; then
    printf '[layers] cmd_monitor/%s/ is in no layer: add it to scripts/check-layers.sh\n' "$dir" >&2
    bad=1
    continue
  fi
  while IFS= read -r hit; do
    file="${hit%%:*}"
    rest="${hit#*:}"
    line="${rest%%:*}"
    target="$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"${rest#*:}")"
    if [[ "$target" != */* ]]; then
      target_dir="(the top level)"
    else
      target_dir="${target%%/*}"
    fi
    [[ "$target_dir" == "$dir" ]] && continue
    [[ " ${allowed[$dir]} " == *" $target_dir "* ]] && continue
    printf '[layers] cmd_monitor/%s:%s includes "%s": %s/ may include only %s\n' "$file" "$line" \
      "$target" "$dir" "${allowed[$dir]:-itself}" >&2
    bad=1
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$dir" || true)
done

if ((bad)); then
  exit 1
fi
echo "[layers] the includes of cmd_monitor/ point one way"
