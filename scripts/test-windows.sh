#!/usr/bin/env bash
# Runs the integration tests against the Windows build of the monitor under Wine: cross-builds
# monitor.exe (scripts/cross-windows.sh), builds the Linux test binaries and the test database
# (scripts/build.sh), then runs the tests that apply to Windows with the monitor started as
# "wine64 monitor.exe", in a fresh Wine prefix that is removed afterwards. Headless: no display.
# Extra arguments go to ctest (e.g. -R Startup to run fewer tests).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
exe="${WIN_BUILD_DIR:-$root/build-win}/bin/monitor.exe"

say() { printf '[test-windows] %s\n' "$*"; }
die() { printf '[test-windows] error: %s\n' "$*" >&2; exit 1; }

"$root/scripts/setup.sh"
"$root/scripts/cross-windows.sh"
"$root/scripts/build.sh"

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
if [ ! -x "$wine" ] || [ ! -x "$wineserver" ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || die "need root or sudo to install wine64"
    sudo=sudo
  fi
  say "installing Debian's wine64"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends wine64 >/dev/null
fi
[ -x "$wine" ] || die "$wine is missing (package wine64)"

# A fresh prefix; no display, no Mono or Gecko installers, no Wine debug output on the tests'
# standard error.
prefix="$(mktemp -d "${TMPDIR:-/tmp}/monitor-wine.XXXXXX")"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  # Ends every process of this prefix (monitors the tests left, cmd or start still running) and
  # the server itself, then removes the prefix.
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT

say "creating a Wine prefix in $prefix"
"$wine" wineboot -i >"$prefix.boot.log" 2>&1 || { cat "$prefix.boot.log" >&2; die "wineboot failed"; }
rm -f "$prefix.boot.log"
# One server for the whole run, so that each monitor starts in a fraction of a second.
"$wineserver" -p

export MONITOR_COMMAND="$wine $exe"
MONITOR_PROGRAM_NAME="$("$wine" winepath -w "$exe" 2>/dev/null | tr -d '\r')"
export MONITOR_PROGRAM_NAME
CMD_STANDIN_DIR="$("$wine" winepath -w "$(dirname "$exe")/../cmd-standin" 2>/dev/null | tr -d '\r')"
export CMD_STANDIN_DIR

# What applies to Windows: command line, start-up, the endpoints, the browser opener, a database
# outage. Left out, as Linux-only: tests that run the monitor in network namespaces with their
# own name server (ProductionConnection*), that give it a CA file and certificates made with
# OpenSSL (Secrets*; Secure Channel reads no CA file), that read /proc for threads and CPU
# (Abuse.*, Concurrency.*), and the test of the Linux opener (/proc file descriptors).
include='^(Startup|ApiTest|Maintenance|DatabaseFault|WindowsBrowserOpening)\.'
say "integration tests against monitor.exe under Wine"
ctest --test-dir "$build" --output-on-failure -j2 --timeout 300 -L integration -R "$include" "$@"
