#!/usr/bin/env bash
# Runs every test: set-up if needed, build, unit and integration tests (each starts its own local
# database and monitor), the fuzz targets over their corpora, the unit and integration tests again
# under AddressSanitizer/UndefinedBehaviorSanitizer and the concurrency tests under
# ThreadSanitizer, then the browser tests against the real binary.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"

echo "[test] unit and integration tests"
ctest --test-dir "$root/build" --output-on-failure -j4 --timeout 600

echo "[test] fuzz targets over their corpora"
"$root/scripts/fuzz.sh" --smoke

echo "[test] sanitizers"
"$root/scripts/sanitize.sh"

echo "[test] browser tests"
(cd "$root/tests/browser" && npm test --silent)
