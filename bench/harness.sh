# Shared by scripts/bench.sh and scripts/load.sh (sourced, not run): building the programs they
# need, a throwaway test database, seeding, and a monitor on a free loopback port, all stopped and
# removed by `harness_cleanup` whatever ends the script. Loopback only.
#
# The sourcing script sets `tag` (the prefix of its messages) before sourcing, and installs
# harness_traps once.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-dev}"

say() { printf '[%s] %s\n' "$tag" "$*" >&2; }
die() {
  printf '[%s] error: %s\n' "$tag" "$*" >&2
  exit 1
}

# Processes started in the background, stopped in reverse order; temporary directories to remove.
h_pids=()
h_names=()
h_tmps=()

source "$root/scripts/lib/processes.sh"
source "$root/scripts/lib/build.sh"

# Stops everything started since the mark (an index into h_pids; default: all) and forgets it.
stop_started() {
  local mark="${1:-0}" i
  for ((i = ${#h_pids[@]} - 1; i >= mark; i--)); do
    stop_pid "${h_pids[i]}" "${h_names[i]}" 250
  done
  h_pids=("${h_pids[@]:0:mark}")
  h_names=("${h_names[@]:0:mark}")
}

harness_cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  trap '' INT TERM HUP # a second Ctrl-C must not cut the clean-up short
  stop_started 0
  local t
  for t in "${h_tmps[@]}"; do rm -rf "$t"; done
  exit "$status"
}

harness_traps() {
  trap harness_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
}

# Starts a long-running program in a session of its own (Ctrl-C reaches only the script, which then
# stops it in order). Sets `started_pid`.
start_bg() {
  local name="$1"
  shift
  setsid "$@" &
  started_pid=$!
  h_pids+=("$started_pid")
  h_names+=("$name")
}

# Makes a temporary directory, removed at the end; sets `tmp_dir`. (Not for $(...): the record of
# it would stay in the subshell.)
new_tmp() {
  tmp_dir="$(mktemp -d "${TMPDIR:-/tmp}/vorn-$tag.XXXXXX")"
  h_tmps+=("$tmp_dir")
}

# Builds the given targets into $build (configuring it with the test database and the queue
# simulator switched on when they are missing).
build_targets() {
  command -v cmake >/dev/null || die "cmake is missing: run scripts/setup.sh"
  local need_configure=""
  [ -f "$build/build.ninja" ] || need_configure=1
  if [ -f "$build/CMakeCache.txt" ] &&
    ! grep -q '^MONITOR_BUILD_QUEUE_SIM:BOOL=ON' "$build/CMakeCache.txt"; then
    need_configure=1
  fi
  if [ -n "$need_configure" ]; then
    configure_dir dev "$build" >&2
  fi
  say "building $* in $build"
  # Standard output carries the results: the build talks on standard error.
  build_targets_in "$build" "$@" >&2
  local t bin
  for t in "$@"; do
    bin="$build/bin/$t"
    [ -x "$bin" ] || die "the build did not produce $bin"
  done
}

# The test database the runs use: MONITOR_TEST_DB=java (the default: mongo-java-server in memory,
# tools/javadb) or ferretdb (tools/testdb, on SQLite).
test_db="${MONITOR_TEST_DB:-java}"
case "$test_db" in
  java|ferretdb) ;;
  *) die "MONITOR_TEST_DB must be java or ferretdb, got '$test_db'" ;;
esac
test_db_target() { [ "$test_db" = java ] && echo javadb || echo testdb; }

# Starts a fresh test database (of $test_db) in `dir`; sets `db_uri` and `db_pid`.
start_testdb() {
  local dir="$1" i
  if [ "$test_db" = java ]; then
    # A million rows take about 2 GB of heap; the JVM's default limit is a quarter of the memory.
    start_bg "the test database (java)" "$build/bin/javadb" -addr 127.0.0.1:0 \
      >"$dir/testdb.out" 2>"$dir/testdb.log"
  else
    start_bg "the test database (ferretdb)" "$build/bin/testdb" -addr 127.0.0.1:0 -dir "$dir/data" \
      >"$dir/testdb.out" 2>"$dir/testdb.log"
  fi
  db_pid=$started_pid
  db_uri=""
  for ((i = 0; i < 600; i++)); do
    db_uri="$(head -n 1 "$dir/testdb.out" 2>/dev/null || true)"
    [[ "$db_uri" == mongodb://* ]] && return 0
    running "$db_pid" || die "the test database did not start: $(cat "$dir/testdb.log")"
    sleep 0.1
  done
  die "the test database did not answer within 60 s"
}

# Seeds `rows` rows into faculty only (student stays empty).
seed_faculty() {
  local uri="$1" rows="$2" t0 t1
  say "seeding $rows rows into faculty"
  t0=$(date +%s.%N)
  "$build/bin/queue-sim" seed --uri "$uri" --rows "$rows" --coll faculty --force >/dev/null ||
    die "seeding failed"
  t1=$(date +%s.%N)
  seed_seconds=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')
  say "seeded in $seed_seconds s"
}

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Starts the monitor on a free loopback port against `uri`; sets `mon_port` and `mon_pid`. A port
# taken between the check and the bind is retried with another.
# The monitor binary is $monitor_bin when set, else $build/bin/monitor.
start_monitor() {
  local uri="$1" dir="$2" attempt i
  for ((attempt = 0; attempt < 10; attempt++)); do
    mon_port=$((20000 + RANDOM % 40000))
    port_busy "$mon_port" && continue
    start_bg "the monitor" env MONGODB_URI="$uri" "${monitor_bin:-$build/bin/monitor}" -addr "127.0.0.1:$mon_port" \
      -open=false 2>"$dir/monitor.log"
    mon_pid=$started_pid
    for ((i = 0; i < 300; i++)); do
      if ! running "$mon_pid"; then
        wait "$mon_pid" 2>/dev/null || true
        h_pids=("${h_pids[@]:0:${#h_pids[@]}-1}")
        h_names=("${h_names[@]:0:${#h_names[@]}-1}")
        grep -q "address already in use\|Address already in use" "$dir/monitor.log" && continue 2
        die "the monitor stopped at start-up: $(cat "$dir/monitor.log")"
      fi
      grep -q "monitor serving" "$dir/monitor.log" 2>/dev/null && return 0
      sleep 0.1
    done
    die "the monitor did not start within 30 s: $(cat "$dir/monitor.log")"
  done
  die "found no free port for the monitor in 10 tries"
}

# utime+stime of a process in seconds (from /proc/PID/stat).
proc_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"
}

machine_line() {
  local model
  model="$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
  printf '%s; %s CPUs; load average %s; commit %s' "$model" "$(nproc)" \
    "$(cut -d' ' -f1-3 /proc/loadavg)" "$(git -C "$root" describe --always --dirty 2>/dev/null || echo '?')"
}
