#!/usr/bin/env bash
# Load run: simulated dashboards polling a monitor, as the page does (GET /api/stats-all,
# /api/stats and /api/rows at once, every 3 s), against a fresh local test database with ROWS rows
# in faculty. Reports errors, median and p99 latency per endpoint, and the monitor's CPU share
# (process CPU time / wall time) and peak memory; the test database's CPU share is shown beside it,
# since it does the finding and counting. Results go to stdout and to build-dev/bench-results/.
#
#   scripts/load.sh                                  50 dashboards, 10,000 rows, 60 s
#   CLIENTS=10 ROWS=1000 DURATION=20 scripts/load.sh
#   INTERVAL=3 ENCODING=identity scripts/load.sh     poll interval; no compression asked for
#
# Not a test: it asserts nothing about speed (it exits 1 only when a request failed). Loopback
# only; the load itself ends at the latest 30 s after DURATION. Ctrl-C stops everything it started
# and removes its data.
set -euo pipefail
tag=load
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/bench/harness.sh"
harness_traps

clients="${CLIENTS:-50}"
rows="${ROWS:-10000}"
duration="${DURATION:-60}"
interval="${INTERVAL:-3}"
encoding="${ENCODING:-gzip, deflate, br}" # what the dashboard's browser sends
[[ "$clients" =~ ^[1-9][0-9]*$ ]] && ((clients <= 1000)) || die "CLIENTS must be 1..1000, got '$clients'"
[[ "$rows" =~ ^[1-9][0-9]*$ ]] || die "ROWS must be a positive number, got '$rows'"
[[ "$duration" =~ ^[1-9][0-9]*$ ]] && ((duration <= 3600)) || die "DURATION must be 1..3600 seconds, got '$duration'"
[[ "$interval" =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "INTERVAL must be a number of seconds, got '$interval'"
[ "$encoding" = identity ] && encoding=""

build_targets monitor "$(test_db_target)" queue-sim load_client

new_tmp
dir="$tmp_dir"
start_testdb "$dir"
seed_faculty "$db_uri" "$rows"
start_monitor "$db_uri" "$dir"
say "monitor on 127.0.0.1:$mon_port; $clients dashboards polling every $interval s for $duration s"

db_cpu0=$(proc_cpu "$db_pid")
t0=$(date +%s.%N)
status=0
out="$("$build/bin/load_client" --port "$mon_port" --pid "$mon_pid" --clients "$clients" \
  --duration "$duration" --interval "$interval" --accept-encoding "$encoding")" || status=$?
t1=$(date +%s.%N)
db_cpu1=$(proc_cpu "$db_pid")
((status <= 1)) || die "the load client failed (status $status)"
db_share=$(awk -v a="$db_cpu0" -v b="$db_cpu1" -v s="$t0" -v e="$t1" \
  'BEGIN { printf "%.1f%%", 100 * (b - a) / (e - s) }')
threads=$(awk '/^Threads:/ { print $2 }' "/proc/$mon_pid/status")

report() {
  echo "# Load: $clients dashboards on $rows rows"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'); $(machine_line)."
  echo "Each dashboard asks for /api/stats-all, /api/stats and /api/rows at once every $interval s"
  echo "for $duration s (Accept-Encoding: ${encoding:-none}), on up to six keep-alive connections;"
  echo "latency runs from the poll to the reply's last byte. CPU share = CPU time / wall time"
  echo "(100% = one core)."
  echo
  echo "$out"
  echo
  echo "| other | value |"
  echo "|---|---:|"
  echo "| test database CPU share (same window) | $db_share |"
  echo "| monitor threads after the run | $threads |"
  echo "| seeding, s | $seed_seconds |"
}

mkdir -p "$build/bench-results"
result="$build/bench-results/load-$(date +%Y%m%d-%H%M%S).md"
report | tee "$result"
say "written to $result"
exit "$status"
