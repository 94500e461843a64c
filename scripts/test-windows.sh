#!/usr/bin/env bash
# Runs the integration tests against the Windows build of the monitor under Wine: cross-builds
# monitor.exe and packs the release archive (scripts/package-windows.sh), builds the Linux test
# binaries and the test database (scripts/build.sh), then runs the tests that apply to Windows with
# the monitor started as "wine64 monitor.exe", in a fresh Wine prefix that is removed afterwards,
# and the archive's own test. Headless: no display. Extra arguments go to ctest (e.g. -R Startup
# to run fewer tests).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
exe="${WIN_BUILD_DIR:-$root/build-win}/bin/monitor.exe"

say() { printf '[test-windows] %s\n' "$*"; }
die() { printf '[test-windows] error: %s\n' "$*" >&2; exit 1; }
source "$root/scripts/lib/apt.sh"

"$root/scripts/setup.sh"
archive="$("$root/scripts/package-windows.sh" | tail -1)"
"$root/scripts/build.sh"

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
mapfile -t missing < <(missing_packages wine64 unzip)
apt_install "${missing[@]}"
[ -x "$wine" ] || die "$wine is missing (package wine64)"

# A fresh prefix; no display, no Mono or Gecko installers, no Wine debug output on the tests'
# standard error.
prefix="$(mktemp -d "${TMPDIR:-/tmp}/monitor-wine.XXXXXX")"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
# Wine converts the command line and environment it hands a Windows program from the Unix
# locale's character set: the tests give them as UTF-8.
export LC_ALL=C.UTF-8
cleanup() {
  # Ends every process of this prefix (monitors the tests left, cmd or start still running) and
  # the server itself, then removes the prefix.
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT

say "creating a Wine prefix in $prefix"
# One server for the whole run, so that each monitor starts in a fraction of a second.
# Its object dumps (on SIGHUP) are of no use here.
"$wineserver" -p >/dev/null 2>&1 || die "wineserver did not start"
"$wine" wineboot -i >"$prefix.boot.log" 2>&1 || { cat "$prefix.boot.log" >&2; die "wineboot failed"; }
rm -f "$prefix.boot.log"

export MONITOR_COMMAND="$wine $exe"
MONITOR_PROGRAM_NAME="$("$wine" winepath -w "$exe" 2>/dev/null | tr -d '\r')"
export MONITOR_PROGRAM_NAME
CMD_STANDIN_DIR="$("$wine" winepath -w "$(dirname "$exe")/../cmd-standin" 2>/dev/null | tr -d '\r')"
export CMD_STANDIN_DIR
export MONITOR_WINDOWS_ARCHIVE="$archive"

# What runs under Wine: command line, start-up, every endpoint, a database outage, the Windows
# browser opener, the release archive, the connection-string failure paths, TLS through Secure
# Channel, 1,000 idle connections, a slow reader, garbage inputs and switching while serving,
# sign-in, roles, the trusted proxy header, the action log, HTTPS (OpenSSL), and reloading the
# users, token and certificate files when they change (Windows has no SIGHUP). Left out:
# - ProductionConnection*: network namespaces with their own name server (Linux only).
# - BrowserOpening.*: the Linux opener (xdg-open run directly, its descriptors read in /proc);
#   WindowsBrowserOpening.* tests the Windows one.
# - SecretsFailure .../WrongCertificateAuthority and .../MissingCaFile: with Secure Channel the
#   driver adds a tlsCAFile's certificate to the Windows root store, where it stays, and goes on
#   without a CA file it cannot read; both connect (to a server whose CA an earlier test added).
# - Abuse.ClientsLeavingMidRequestDoNotHurt: now and then (2 of 15 full runs) a thread that was
#   writing a reply to a client that has since reset its connection stays blocked in WSASend; the
#   reset never fails the send under Wine 8, and the test's count of threads does not come down.
# - Live.AStalledSubscriberIsDroppedAndItsQueueFreed: under Wine a stream's writes to a client
#   that reads nothing go on completing for the whole test, so the write deadline never drops it
#   (seen with Wine 8; why is not known yet).
include='^(Startup|ApiTest|Maintenance|DatabaseFault|WindowsBrowserOpening|WindowsArchive|SecretsTest|Paths/SecretsFailure|Concurrency|Abuse|Access|Reload|Live)\.'
exclude='(WrongCertificateAuthority|MissingCaFile|Abuse\.ClientsLeaving|Live\.AStalledSubscriber)'
say "integration tests against monitor.exe under Wine"
ctest --test-dir "$build" --output-on-failure -j2 -L integration -R "$include" -E "$exclude" "$@"
