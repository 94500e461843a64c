# Stopping the background programs a script started (sourced, not run). The caller defines `say`.

# True while the process runs (an exited child that was not yet waited for does not count).
running() {
  local state
  state="$(ps -o stat= -p "$1" 2>/dev/null)" || return 1
  [[ "$state" != Z* ]]
}

# SIGTERM, up to `limit` tenths of a second to end, then SIGKILL; reaps the child.
stop_pid() {
  local pid="$1" name="$2" limit="${3:-150}" i
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < limit; i++)); do
    running "$pid" || break
    sleep 0.1
  done
  if running "$pid"; then
    say "$name did not stop in time; killing it"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}
