#!/usr/bin/env bash
# Runs every test: set-up if needed, the formatting check, the layering check
# (scripts/check-layers.sh), build, unit and integration tests (each starts its own local database
# and monitor), the fuzz targets over their corpora, the unit and integration tests again under
# AddressSanitizer/UndefinedBehaviorSanitizer and the concurrency tests under ThreadSanitizer, the
# browser tests against the real binary, and last the Windows build: monitor.exe cross-built, the
# integration tests against it under Wine and the release archive's test
# (scripts/test-windows.sh). MONITOR_WINE_TESTS=0 leaves the Windows part out.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"

echo "[test] formatting"
"$root/scripts/format.sh" --check

echo "[test] layering"
"$root/scripts/check-layers.sh"

"$root/scripts/build.sh"

echo "[test] the page's logic, without a browser"
(cd "$root/tests/page" && node --test)

echo "[test] unit and integration tests"
ctest --test-dir "$root/build" --output-on-failure -j4 --timeout 600

echo "[test] fuzz targets over their corpora"
"$root/scripts/fuzz.sh" --smoke

echo "[test] sanitizers"
"$root/scripts/sanitize.sh"

echo "[test] browser tests"
(cd "$root/tests/browser" && npm test --silent)

if [ "${MONITOR_WINE_TESTS:-1}" != 0 ]; then
  echo "[test] the Windows build under Wine"
  "$root/scripts/test-windows.sh"
fi
