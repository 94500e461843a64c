#!/usr/bin/env bash
# Builds accept_probe for Linux and, with the MinGW-w64 toolchain, for Windows; then, in a fresh
# Wine prefix, starts the Windows server once per accept design and runs the Linux client against
# it on loopback. Prints one result line per design; exits 1 when any connection went unanswered.
#   tools/accept_probe/run-wine.sh [COUNT [PARALLEL [TIMEOUT_MS [REPLY_BYTES [HOLD_MS [DESIGNS [STALLED]]]]]]]
# Defaults: 2000 connections, 4 at a time, 5 s each, 100-byte replies, no hold, every design with
# and without chatter, no stalled readers (STALLED: that many readers of a 64 MiB reply that never
# read it, each holding one server thread blocked in its write while the probe runs). Needs
# scripts/cross-windows.sh to have staged the Boost headers.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
count="${1:-2000}" parallel="${2:-4}" timeout="${3:-5000}" bytes="${4:-100}" hold="${5:-0}"
designs="${6:-blocking wait async poll blocking+chatter wait+chatter async+chatter poll+chatter}"
stalled="${7:-0}"
include="${WIN_BUILD_DIR:-$root/build-win}/deps/prefix/include"
[ -d "$include/boost" ] || { echo "run scripts/cross-windows.sh first (Boost headers for Windows)" >&2; exit 2; }
work="$(mktemp -d "${TMPDIR:-/tmp}/accept-probe.XXXXXX")"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  /usr/lib/wine/wineserver64 -k >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver64 -w >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
src="$root/tools/accept_probe/accept_probe.cpp"
g++ -std=c++23 -O1 -pthread -o "$work/accept_probe" "$src"
x86_64-w64-mingw32-g++-posix -std=c++23 -O1 -D_WIN32_WINNT=0x0A00 -Wa,-mbig-obj -isystem "$include" -static \
  -o "$work/accept_probe.exe" "$src" -lws2_32 -lmswsock
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver64 -p >/dev/null 2>&1
/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
failed=0
for design in $designs; do
  /usr/lib/wine/wine64 "$work/accept_probe.exe" serve 0 "$design" >"$work/server.out" 2>&1 &
  server=$!
  port=""
  for _ in $(seq 600); do
    port="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/server.out")"
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "$design: the server did not start" >&2; exit 2; }
  printf '%-18s ' "$design"
  "$work/accept_probe" probe "$port" "$count" "$parallel" "$timeout" "$bytes" "$hold" - "$stalled" | tail -1 || failed=1
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=""
done
exit "$failed"
