#!/usr/bin/env bash
# Configures (once) and builds everything into build/ (BUILD_DIR overrides it). Extra arguments go
# to the configure step. Fails with the build's own exit status.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
say() { printf '[build] %s\n' "$*"; }
die() { printf '[build] error: %s\n' "$*" >&2; exit 1; }
source "$root/scripts/lib/build.sh"
build="${BUILD_DIR:-$root/build}"
build_dir release "$build" "$@"
say "building (the first build also compiles the test database, about two minutes)"
build_targets_in "$build"
