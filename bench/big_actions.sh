#!/usr/bin/env bash
# Benchmark of the monitor's actions on many rows: a set retry (/api/retry-set?set=rows), retry all
# failed (/api/retry?srNo=all-failed) and a reclaim of stale claims (/api/reclaim), each through the
# monitor's HTTP API with a progress token, against the same updates sent by a plain driver script
# (bench/big_actions.py with pymongo: the monitor's filters, updates and batches of 200, one update
# command each). For every case it starts a fresh test database and monitor, seeds vorn.faculty
# with N target rows and N/4 others that must stay as they are, times the monitor's action (wall
# time of the request; the monitor's CPU and peak RSS, VmHWM after a reset by clear_refs; the test
# database's CPU), checks in the database that exactly the target rows changed and only as the
# action changes them, seeds the same state again and does the same for the plain script.
#
#   bench/big_actions.sh                          Java test database: 2,000 and 100,000 rows;
#                                                 FerretDB: 2,000 rows
#   JAVA_SIZES="2000" FERRET_SIZES="" bench/big_actions.sh
#                                                 quicker; an empty list skips that database
#   ACTIONS="retry-set reclaim" bench/big_actions.sh
#                                                 some actions only (default all three)
#   REPS=1 bench/big_actions.sh                   repetitions per case (default 3 up to 10,000
#                                                 rows, 1 above; times are medians)
#   PLAIN_BATCH=1000 bench/big_actions.sh         the plain script with another batch size (the
#                                                 monitor's stays 200): what the batch costs
#   PLAIN_ONLY=1 bench/big_actions.sh             the plain script alone (with PLAIN_BATCH, a
#                                                 quick look at other batch sizes)
#
# The plain script runs in a virtualenv of its own, made in build-dev/bench-venv from
# bench/requirements.txt when missing. Not a test: it asserts nothing about speed (a case whose
# rows changed otherwise than expected is reported WRONG and makes the exit status 1). Results go
# to stdout and to build-dev/bench-results/. Loopback only; Ctrl-C stops everything it started.
set -euo pipefail
tag=actions
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/bench/harness.sh"
harness_traps

java_sizes="${JAVA_SIZES-2000 100000}"
ferret_sizes="${FERRET_SIZES-2000}"
actions="${ACTIONS:-retry-set retry-all reclaim}"
for n in $java_sizes $ferret_sizes; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || die "sizes must be positive numbers, got '$n'"
  ((n <= 100000)) || die "a set retry names at most 100,000 rows, got $n"
done
for a in $actions; do
  case "$a" in retry-set | retry-all | reclaim) ;; *) die "unknown action '$a'" ;; esac
done
if [ -n "${REPS:-}" ]; then
  [[ "$REPS" =~ ^[1-9][0-9]*$ ]] || die "REPS must be a positive number, got '$REPS'"
fi

targets=(monitor)
[ -n "$java_sizes" ] && targets+=(javadb)
[ -n "$ferret_sizes" ] && targets+=(testdb)
build_targets "${targets[@]}"

venv="$build/bench-venv"
if ! "$venv/bin/python" -c 'import pymongo' 2>/dev/null; then
  say "making the plain script's virtualenv in $venv"
  python3 -m venv "$venv" >&2
  "$venv/bin/pip" install -q -r "$root/bench/requirements.txt" >&2
fi
py="$venv/bin/python"

mkdir -p "$build/bench-results"
stamp="$(date +%Y%m%d-%H%M%S)"
results="$build/bench-results/big-actions-$stamp.jsonl"
: >"$results"

started=$(date +%s)
run_db() { # run_db java|ferretdb SIZES
  local sizes="$2" n a reps mark
  test_db="$1"
  for n in $sizes; do
    for a in $actions; do
      reps="${REPS:-}"
      [ -n "$reps" ] || { ((n <= 10000)) && reps=3 || reps=1; }
      say "=== $a, $n rows, $test_db ($reps repetitions)"
      mark=${#h_pids[@]}
      new_tmp
      start_testdb "$tmp_dir"
      # The monitor starts on an empty database; the script seeds before each measured action.
      start_monitor "$db_uri" "$tmp_dir"
      "$py" "$root/bench/big_actions.py" case --uri "$db_uri" --port "$mon_port" \
        --monitor-pid "$mon_pid" --db-pid "$db_pid" --db "$test_db" --action "$a" --rows "$n" \
        --reps "$reps" ${PLAIN_ONLY:+--plain-only} >>"$results" || die "the case failed (monitor log: $tmp_dir/monitor.log)"
      stop_started "$mark"
    done
  done
}
[ -n "$java_sizes" ] && run_db java "$java_sizes"
[ -n "$ferret_sizes" ] && run_db ferretdb "$ferret_sizes"
elapsed=$(($(date +%s) - started))

result="$build/bench-results/big-actions-$stamp.md"
{
  echo "# The monitor's actions on many rows against a plain driver script"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'); $(machine_line); plain script batch ${PLAIN_BATCH:-200}; total run ${elapsed} s."
  echo
  "$py" "$root/bench/big_actions.py" report "$results"
} | tee "$result"
say "written to $result (raw figures: $results)"
! grep -q WRONG "$result"
