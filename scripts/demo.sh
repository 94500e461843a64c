#!/usr/bin/env bash
# Live demo: a throwaway local database with both queue collections seeded, simulated worker nodes
# working on them, and the monitor serving its dashboard. Ctrl-C (or SIGTERM) stops everything this
# script started and removes the demo data.
#
#   scripts/demo.sh              dashboard on port 8080, or the next free one
#   PORT=9000 scripts/demo.sh    dashboard on port 9000
#   ROWS=1000 scripts/demo.sh    rows per collection (default 300; 100000 stays live)
#   MONITOR_TEST_DB=ferretdb scripts/demo.sh
#                                FerretDB on SQLite (tools/testdb) instead of the default, the
#                                Java test database in memory (tools/javadb), whose claims are
#                                atomic and which reads 100,000 rows in well under a second
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
rows="${ROWS:-300}"
test_db="${MONITOR_TEST_DB:-java}"

# Never fails: the clean-up must go on even when the terminal (or a pipe) has gone away.
say() { printf '[demo] %s\n' "$*" 2>/dev/null || true; }
die() {
  printf '[demo] error: %s\n' "$*" >&2
  exit 1
}

[[ "$rows" =~ ^[1-9][0-9]*$ ]] || die "ROWS must be a positive number, got '$rows'"
case "$test_db" in
  java) db_bin=javadb ;;
  ferretdb) db_bin=testdb ;;
  *) die "MONITOR_TEST_DB must be java or ferretdb, got '$test_db'" ;;
esac
if [ -n "${PORT:-}" ]; then
  [[ "$PORT" =~ ^[0-9]+$ ]] && ((PORT >= 1 && PORT <= 65535)) ||
    die "PORT must be a port number, got '$PORT'"
fi

# Everything started below is recorded here and stopped by `cleanup`, whatever ends the script.
tmp=""
names=()
pids=()

source "$root/scripts/lib/processes.sh"

cleanup() {
  local status=$?
  trap '' PIPE
  trap - EXIT INT TERM HUP
  trap '' INT TERM HUP  # a second Ctrl-C must not cut the clean-up short
  if ((${#pids[@]})); then
    say "stopping"
    # The monitor and the workers first (the workers give back the rows they hold), then the
    # database they talk to.
    local i
    for ((i = ${#pids[@]} - 1; i >= 1; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
    for ((i = ${#pids[@]} - 1; i >= 1; i--)); do stop_pid "${pids[i]}" "${names[i]}"; done
    stop_pid "${pids[0]}" "${names[0]}" 250
  fi
  if [ -n "$tmp" ]; then rm -rf "$tmp"; fi
  say "done"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Starts a long-running program in a session of its own, so that the terminal's Ctrl-C reaches
# only this script, which then stops the programs in order.
start() {
  local name="$1"
  shift
  setsid "$@" &
  names+=("$name")
  pids+=("$!")
}

if [ -e "$root/scripts/setup.sh" ]; then
  say "checking the set-up"
  "$root/scripts/setup.sh"
fi

cd "$root"
source "$root/scripts/lib/build.sh"
say "building into $build"
build_dir release "$build"
build_targets_in "$build"
if [ ! -x "$build/bin/$db_bin" ] || [ ! -x "$build/bin/queue-sim" ] || [ ! -x "$build/bin/monitor" ]; then
  # A build directory configured without the demo tools: switch them on.
  say "enabling the test databases and the queue simulator in the build"
  build_dir release "$build" -DMONITOR_BUILD_TESTDB=ON -DMONITOR_BUILD_JAVADB=ON -DMONITOR_BUILD_QUEUE_SIM=ON
  build_targets_in "$build"
fi
for bin in "$db_bin" queue-sim monitor; do
  [ -x "$build/bin/$bin" ] || die "the build did not produce $build/bin/$bin"
done

# The dashboard's port: PORT when given, else 8080 or the next free one.
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
if [ -n "${PORT:-}" ]; then
  ! port_busy "$PORT" || die "port $PORT is already in use; choose another with PORT=..."
  port="$PORT"
else
  port=8080
  while port_busy "$port"; do
    port=$((port + 1))
    ((port <= 8180)) || die "ports 8080 to 8180 are all in use; choose one with PORT=..."
  done
  [ "$port" = 8080 ] || say "port 8080 is in use; using $port"
fi

tmp="$(mktemp -d "${TMPDIR:-/tmp}/vorn-demo.XXXXXX")"
# Port 0: the database picks a free port itself and prints its connection string when ready.
if [ "$test_db" = java ]; then
  say "starting the test database (mongo-java-server, in memory)"
  start "the test database" "$build/bin/javadb" -addr 127.0.0.1:0 \
    >"$tmp/testdb.out" 2>"$tmp/testdb.log"
else
  say "starting the test database (FerretDB, data in $tmp)"
  start "the test database" "$build/bin/testdb" -addr 127.0.0.1:0 -dir "$tmp/data" \
    >"$tmp/testdb.out" 2>"$tmp/testdb.log"
fi
uri=""
for ((i = 0; i < 600; i++)); do
  uri="$(head -n 1 "$tmp/testdb.out" 2>/dev/null || true)"
  [[ "$uri" == mongodb://* ]] && break
  running "${pids[0]}" || die "the test database did not start: $(cat "$tmp/testdb.log")"
  sleep 0.1
done
[[ "$uri" == mongodb://* ]] || die "the test database did not answer within 60 s"
say "test database ready at $uri"

say "seeding faculty and student with $rows rows each"
"$build/bin/queue-sim" seed --uri "$uri" --rows "$rows"

say "starting the simulated worker nodes"
# The Java test database's claims are atomic, as MongoDB's: the workers need not take turns.
claim_turns=true
[ "$test_db" = java ] && claim_turns=false
start "queue-sim" "$build/bin/queue-sim" work --uri "$uri" --progress 15 --claim-turns "$claim_turns"

open_flag=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then open_flag=(-open=false); fi
say "starting the monitor on port $port"
start "the monitor" env MONGODB_URI="$uri" "$build/bin/monitor" -addr ":$port" "${open_flag[@]}"

for ((i = 0; i < 300; i++)); do
  curl -fsS -o /dev/null "http://127.0.0.1:$port/api/stats-all" 2>/dev/null && break
  running "${pids[2]}" || die "the monitor stopped at start-up (see its message above)"
  sleep 0.1
done
curl -fsS -o /dev/null "http://127.0.0.1:$port/api/stats-all" ||
  die "the monitor did not answer on port $port within 30 s"

cat <<EOF

[demo] ================================================================
[demo]   Dashboard:  http://localhost:$port/
[demo]   Six simulated worker nodes are working on faculty and student
[demo]   ($rows rows each); their totals are printed every 15 s.
[demo]   Press Ctrl-C to stop everything and remove the demo data.
[demo] ================================================================

EOF

# Runs until a signal (the traps end the script) or until one of the programs ends by itself.
finished=""
wait -n -p finished "${pids[@]}" || true
for ((i = 0; i < ${#pids[@]}; i++)); do
  if [ "${pids[i]}" = "$finished" ]; then die "${names[i]} stopped unexpectedly"; fi
done
