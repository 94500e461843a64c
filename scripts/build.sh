#!/usr/bin/env bash
# Configures (once) and builds everything into build/. Extra arguments go to the configure step.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
if [ ! -f "$build/build.ninja" ] || [ "$#" -gt 0 ]; then
  echo "[build] configuring $build"
  cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
fi
echo "[build] building (the first build also compiles the test database, about two minutes)"
cmake --build "$build"
