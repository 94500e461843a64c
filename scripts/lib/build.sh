# Configuring and building the project for its scripts (sourced, not run). The caller defines
# `say` and `die` and sets `root` to the source tree.
#
#   build_dir PRESET DIR [CMAKE-ARGS...]
#       configure DIR with the configure preset PRESET of CMakePresets.json (which names the
#       generator and the options), and CMAKE-ARGS after it, when DIR has never been configured
#       or when CMAKE-ARGS are given; the arguments are kept in DIR's cache, so giving them again
#       changes nothing
#   configure_dir PRESET DIR [CMAKE-ARGS...]
#       the same, now, whether or not DIR was configured before
#   build_dir_once PRESET DIR [CMAKE-ARGS...]
#       the same, only when DIR has never been configured (a later change of CMakeLists.txt still
#       reconfigures it while building)
#   build_targets_in DIR [TARGETS...]
#       build TARGETS (everything when none) in DIR
#
# Output: ninja's progress lines are left out; compiler messages and errors are shown as they come,
# and everything, progress included, is kept in DIR/build.log. BUILD_VERBOSE=1 shows it all.
# A failed step ends the script with that step's own exit status, after a line that says so:
# the script never goes on to run what an earlier build left behind.

# Runs "$@" with its output (both streams) kept in $log and shown without progress lines; returns
# the command's own status, whatever the filter does, with or without `set -e` in the caller.
_build_run() {
  local log="$1"
  shift
  local status=0 errexit=""
  [[ $- == *e* ]] && errexit=1
  set +e
  if [ -n "${BUILD_VERBOSE:-}" ]; then
    "$@" 2>&1 | tee "$log"
  else
    "$@" 2>&1 | tee "$log" | grep --line-buffered -Ev '^\[[0-9]+/[0-9]+\] '
  fi
  status=${PIPESTATUS[0]}
  [ -n "$errexit" ] && set -e
  return "$status"
}

build_dir() {
  if [ -f "$2/build.ninja" ] && [ "$#" -eq 2 ]; then
    return 0
  fi
  configure_dir "$@"
}

configure_dir() {
  local preset="$1" dir="$2"
  shift 2
  command -v cmake >/dev/null || die "cmake is missing: run scripts/setup.sh"
  command -v ninja >/dev/null || die "ninja is missing: run scripts/setup.sh"
  mkdir -p "$dir"
  say "configuring $dir (preset $preset)"
  local status=0
  cmake -S "$root" --preset "$preset" -B "$dir" "$@" >"$dir/configure.log" 2>&1 || status=$?
  if ((status != 0)); then
    tail -n 40 "$dir/configure.log" >&2
    say "configuring $dir failed (exit status $status; whole output in $dir/configure.log)"
    exit "$status"
  fi
}

build_dir_once() {
  [ -f "$2/build.ninja" ] && return 0
  build_dir "$@"
}

build_targets_in() {
  local dir="$1"
  shift
  local args=()
  (($#)) && args=(--target "$@")
  local status=0
  _build_run "$dir/build.log" cmake --build "$dir" "${args[@]}" || status=$?
  if ((status != 0)); then
    say "the build in $dir failed (exit status $status; whole output in $dir/build.log)"
    exit "$status"
  fi
  local warnings
  warnings=$(grep -c ': warning: ' "$dir/build.log" || true)
  ((warnings == 0)) || say "the build in $dir printed $warnings compiler warnings (see above, or $dir/build.log)"
}
