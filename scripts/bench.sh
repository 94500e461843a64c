#!/usr/bin/env bash
# Benchmark of the monitor's reads against the driver's own floor. For each size N it starts a
# fresh local test database, seeds N rows into faculty, starts the monitor on a free loopback port
# and measures, per request of /api/rows (plain, gzip, zstd, and unchanged: answered 304 to
# If-None-Match) and /api/stats:
#   - the monitor process's CPU time, against the CPU time of bench/floor.cpp (plain libmongoc
#     running the same find and reading the same documents without decoding them);
#   - the monitor's peak resident memory growth during the request, against the JSON reply's size.
# The database server's CPU is a separate process and counted by neither side: the ratios are of
# client-side costs. Results go to stdout and to build-dev/bench-results/ as markdown.
#
#   scripts/bench.sh                         sizes 1000 10000 100000 1000000
#   SIZES="1000 10000" scripts/bench.sh      quicker
#   REQUESTS=5 scripts/bench.sh              measured requests per endpoint (default by size)
#   MONITOR_TEST_DB=ferretdb scripts/bench.sh
#                                            on FerretDB instead of the Java test database
#   LONG_FROM=200000 scripts/bench.sh        on FerretDB, from this size on, measure a monitor
#                                            built with a 900 s request deadline (see below)
#
# The Java test database (the default) reads 1,000,000 rows in about 2 s, within the monitor's 15 s
# request deadline: every size is measured with the monitor as built. FerretDB needs about 110 s
# for one sorted find of 1,000,000 rows; there, sizes from LONG_FROM (default 200,000) on are
# measured with a second build of the same monitor in build-bench-long/, whose deadline is raised
# at compile time (nothing else differs), and with the floor's time limit off.
#
# Not a test: it asserts nothing about speed. Ctrl-C stops everything it started and removes its
# data.
set -euo pipefail
tag=bench
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/bench/harness.sh"
harness_traps

sizes="${SIZES:-1000 10000 100000 1000000}"
for n in $sizes; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || die "SIZES must be positive numbers, got '$n'"
done
if [ -n "${REQUESTS:-}" ]; then
  [[ "$REQUESTS" =~ ^[1-9][0-9]*$ ]] || die "REQUESTS must be a positive number, got '$REQUESTS'"
fi

build_targets monitor "$(test_db_target)" queue-sim driver_floor request_probe

long_from="${LONG_FROM:-200000}"
[[ "$long_from" =~ ^[1-9][0-9]*$ ]] || die "LONG_FROM must be a positive number, got '$long_from'"
# The Java test database reads every size within the deadline.
[ "$test_db" = java ] && long_from=$((1 << 62))
long_build="$root/build-bench-long"
long_deadline=900
for n in $sizes; do
  if ((n >= long_from)); then
    say "the monitor with a ${long_deadline} s request deadline: $long_build"
    build_dir_once bench-long "$long_build" >&2
    say "building the monitor in $long_build"
    build_targets_in "$long_build" monitor >&2
    break
  fi
done

# Enough requests that the per-request figures settle, few enough that the large sizes end: the
# test database needs about a second per 10,000 rows for one find.
requests_for() {
  if [ -n "${REQUESTS:-}" ]; then
    echo "$REQUESTS"
  elif (($1 <= 1000)); then
    echo 20
  elif (($1 <= 10000)); then
    echo 10
  elif (($1 <= 100000)); then
    echo 3
  else
    echo 1
  fi
}

# Results, keyed "N,variant,key" with the key=value pairs the probe and the floor print.
declare -A R
variants=(rows rows-gzip rows-zstd rows-304 stats)
declare -A target=([rows]=/api/rows [rows-gzip]=/api/rows [rows-zstd]=/api/rows [rows-304]=/api/rows [stats]=/api/stats)
declare -A encoding=([rows]="" [rows-gzip]="gzip" [rows-zstd]="zstd" [rows-304]="gzip, deflate, br, zstd" [stats]="")
declare -A label=([rows]="/api/rows" [rows-gzip]="/api/rows (gzip)" [rows-zstd]="/api/rows (zstd)"
  [rows-304]="/api/rows (unchanged: If-None-Match, 304)" [stats]="/api/stats")
declare -A extra=([rows-304]="--revalidate")

store() { # store N VARIANT "k=v k=v ..."
  local kv
  for kv in $3; do R["$1,$2,${kv%%=*}"]="${kv#*=}"; done
}

started=$(date +%s)
for n in $sizes; do
  reqs=$(requests_for "$n")
  say "=== $n rows ($reqs measured requests per endpoint)"
  mark=${#h_pids[@]}
  new_tmp
  dir="$tmp_dir"
  start_testdb "$dir"
  seed_faculty "$db_uri" "$n"
  R["$n,seed,seconds"]=$seed_seconds
  monitor_bin="" floor_limit=()
  if ((n >= long_from)); then
    monitor_bin="$long_build/bin/monitor"
    floor_limit=(--max-time-ms 0 --warm-up 0)
    R["$n,long,on"]=1
  fi
  start_monitor "$db_uri" "$dir"
  for v in "${variants[@]}"; do
    args=(--port "$mon_port" --pid "$mon_pid" --target "${target[$v]}" --requests "$reqs")
    [ -n "${encoding[$v]}" ] && args+=(--accept-encoding "${encoding[$v]}")
    [ -n "${extra[$v]:-}" ] && args+=(${extra[$v]})
    # A second try when a request fails: near the monitor's 15 s deadline a busy machine tips the
    # test database's find over it now and then.
    for attempt in 1 2; do
      if ((attempt == 1)); then say "measuring ${label[$v]}"; else say "measuring ${label[$v]} again"; fi
      if out="$("$build/bin/request_probe" "${args[@]}" 2>"$dir/probe.err")"; then
        store "$n" "$v" "$out"
        unset "R[$n,$v,failed]"
        break
      fi
      R["$n,$v,failed"]="$(tr '\n' ' ' <"$dir/probe.err" | sed 's/^request_probe: //; s/|/\\|/g')"
      say "failed: ${R["$n,$v,failed"]}"
    done
    R["$n,$v,attempts"]=$attempt
  done
  say "measuring the driver's floor"
  if out="$("$build/bin/driver_floor" --uri "$db_uri" --passes "$reqs" "${floor_limit[@]}" \
    2>"$dir/floor.err")"; then
    store "$n" floor "$out"
  else
    R["$n,floor,failed"]="$(tr '\n' ' ' <"$dir/floor.err" | sed 's/^driver_floor: //; s/|/\\|/g')"
    say "floor failed: ${R["$n,floor,failed"]}"
    if grep -q "exceeded time limit" "$dir/floor.err"; then
      # What one find takes without the monitor's deadline, and the client's floor at this size.
      say "measuring one pass of the floor without a time limit"
      if out="$("$build/bin/driver_floor" --uri "$db_uri" --passes 1 --warm-up 0 --max-time-ms 0 \
        2>"$dir/floor.err")"; then
        store "$n" floor "$out"
        R["$n,floor,unlimited"]=1
      fi
    fi
  fi
  stop_started "$mark"
  rm -rf "$dir"
done
elapsed=$(($(date +%s) - started))

# Formatting helpers: awk does the arithmetic; "-" where a figure is missing.
calc() { awk "BEGIN { x = $1; printf \"$2\", x }"; }
ms() { [ -n "${1:-}" ] && calc "$1 * 1000" "%.2f" || echo "-"; }
us_per_row() { [ -n "${1:-}" ] && calc "$1 * 1e6 / $2" "%.3f" || echo "-"; }
mib() { [ -n "${1:-}" ] && calc "$1 / 1048576" "%.2f" || echo "-"; }
ratio() { [ -n "${1:-}" ] && [ -n "${2:-}" ] && calc "($2 > 0) ? $1 / $2 : 0" "%.2f" || echo "-"; }
num() { [ -n "${1:-}" ] && calc "$1" "%.3f" || echo "-"; }
get() { echo "${R["$1,$2,$3"]:-}"; }

report() {
  echo "# Monitor reads against the driver's floor"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'); $(machine_line); test database ${test_db}; total run ${elapsed} s."
  echo "CPU is the monitor process's user+system time per request; the floor is plain libmongoc"
  echo "running the same find and reading the same documents undecoded, per pass. The test"
  echo "database's own CPU is neither's. \"stat\" is utime+stime from /proc/PID/stat (10 ms steps)"
  echo "over all measured requests; \"sched\" the threads' schedstat run time (ns), used for the ratio."
  echo
  local longs="" n
  for n in $sizes; do [ -n "$(get "$n" long on)" ] && longs+=" $n"; done
  if [ -n "$longs" ]; then
    echo "Sizes measured with the monitor built with a ${long_deadline} s request deadline (the test"
    echo "database cannot read them within 15 s) and the floor without a time limit:${longs}."
    echo
  fi
  echo "## CPU per request"
  echo
  echo "| rows | endpoint | requests | monitor CPU ms (stat: user+sys) | monitor CPU ms (sched) | floor CPU ms (user+sys) | CPU ratio monitor/floor | monitor µs/row | floor µs/row | latency s (median) | floor wall s |"
  echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  local n v f
  for n in $sizes; do
    f="$(get "$n" floor cpu_s)"
    for v in "${variants[@]}"; do
      if [ -n "$(get "$n" "$v" failed)" ]; then
        echo "| $n | ${label[$v]} | - | failed ($(get "$n" "$v" attempts) tries): $(get "$n" "$v" failed) | | | | | | | |"
        continue
      fi
      echo "| $n | ${label[$v]} | $(get "$n" "$v" requests) | $(ms "$(get "$n" "$v" user_stat_s)")+$(ms "$(get "$n" "$v" system_stat_s)") | $(ms "$(get "$n" "$v" cpu_sched_s)") | $(ms "$(get "$n" floor user_s)")+$(ms "$(get "$n" floor system_s)") | $(ratio "$(get "$n" "$v" cpu_sched_s)" "$f") | $(us_per_row "$(get "$n" "$v" cpu_sched_s)" "$n") | $(us_per_row "$f" "$n") | $(num "$(get "$n" "$v" latency_s)") | $(num "$(get "$n" floor wall_s)") |"
    done
    if [ -n "$(get "$n" floor unlimited)" ]; then
      echo "| $n | floor alone, without the 15 s limit | 1 | | | $(ms "$f") | | | $(us_per_row "$f" "$n") | | $(num "$(get "$n" floor wall_s)") |"
    elif [ -n "$(get "$n" floor failed)" ]; then
      echo "| $n | floor | | failed: $(get "$n" floor failed) | | | | | | | |"
    fi
  done
  echo
  echo "## Peak memory per request"
  echo
  echo "Growth is VmHWM after the request minus VmRSS before it, the peak having been reset"
  echo "(clear_refs 5) just before; \"JSON\" is the uncompressed /api/rows or /api/stats body."
  echo
  echo "| rows | endpoint | JSON bytes | bytes on the wire | BSON bytes read | peak RSS growth MiB (max) | (median) | growth / JSON (max) | RSS before MiB |"
  echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|"
  local json
  for n in $sizes; do
    for v in "${variants[@]}"; do
      [ -n "$(get "$n" "$v" failed)" ] && continue
      json="$(get "$n" "$v" json_bytes)"
      echo "| $n | ${label[$v]} | ${json:--} | $(get "$n" "$v" reply_bytes) | $(get "$n" floor bson_bytes) | $(mib "$(get "$n" "$v" growth_max_bytes)") | $(mib "$(get "$n" "$v" growth_median_bytes)") | $([ "$v" = stats ] && echo "n/a" || ratio "$(get "$n" "$v" growth_max_bytes)" "$json") | $(mib "$(get "$n" "$v" rss_bytes)") |"
    done
  done
  echo
  echo "## Across sizes"
  echo
  echo "Linear growth shows as a flat µs/row and a flat ratio along a line."
  echo
  local head="| measure |" rule="|---|"
  for n in $sizes; do
    head+=" $n rows |"
    rule+="---:|"
  done
  echo "$head"
  echo "$rule"
  local line
  for v in "${variants[@]}"; do
    line="| ${label[$v]}: CPU ratio to floor |"
    for n in $sizes; do line+=" $(ratio "$(get "$n" "$v" cpu_sched_s)" "$(get "$n" floor cpu_s)") |"; done
    echo "$line"
    line="| ${label[$v]}: monitor CPU µs/row |"
    for n in $sizes; do line+=" $(us_per_row "$(get "$n" "$v" cpu_sched_s)" "$n") |"; done
    echo "$line"
    if [ "$v" = stats ]; then
      # The counts reply is a hundred bytes whatever the size: its growth is shown as is.
      line="| ${label[$v]}: peak memory growth MiB |"
      for n in $sizes; do line+=" $(mib "$(get "$n" "$v" growth_max_bytes)") |"; done
    else
      line="| ${label[$v]}: memory growth / JSON size |"
      for n in $sizes; do
        line+=" $(ratio "$(get "$n" "$v" growth_max_bytes)" "$(get "$n" "$v" json_bytes)") |"
      done
    fi
    echo "$line"
  done
  # What a poll costs the monitor against a plain read of the same rows.
  for v in rows-gzip rows-zstd rows-304; do
    line="| ${label[$v]}: CPU ratio to /api/rows |"
    for n in $sizes; do line+=" $(ratio "$(get "$n" "$v" cpu_sched_s)" "$(get "$n" rows cpu_sched_s)") |"; done
    echo "$line"
  done
  line="| floor CPU µs/row |"
  for n in $sizes; do line+=" $(us_per_row "$(get "$n" floor cpu_s)" "$n") |"; done
  echo "$line"
  line="| test database: one find, wall s |"
  for n in $sizes; do line+=" $(num "$(get "$n" floor wall_s)") |"; done
  echo "$line"
  line="| seeding, s |"
  for n in $sizes; do line+=" $(get "$n" seed seconds) |"; done
  echo "$line"
}

mkdir -p "$build/bench-results"
result="$build/bench-results/bench-$(date +%Y%m%d-%H%M%S).md"
report | tee "$result"
say "written to $result"
