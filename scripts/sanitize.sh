#!/usr/bin/env bash
# Builds the monitor and its tests with sanitizers and runs the tests under them:
#
#   asan  build-asan/ with AddressSanitizer and UndefinedBehaviorSanitizer: unit and integration
#         tests (ctest -j4)
#   tsan  build-tsan/ with ThreadSanitizer: the tests that drive the server from many
#         connections at once (suites Concurrency and Abuse)
#
#   scripts/sanitize.sh             both, asan first
#   scripts/sanitize.sh tsan        only the one named
#
# Every sanitizer report stops the process that made it (the monitor included, which the tests
# then see fail) and is written under <build>/sanitizer-logs/; any report there fails the run.
# Prints how long each build and each test run took. Extra ctest arguments: CTEST_ARGS.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

say() { printf '[sanitize] %s\n' "$*"; }
die() { printf '[sanitize] error: %s\n' "$*" >&2; exit 1; }

kinds=()
for arg in "$@"; do
  case "$arg" in
    asan|tsan) kinds+=("$arg") ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument '$arg' (asan, tsan)" ;;
  esac
done
((${#kinds[@]})) || kinds=(asan tsan)

source "$root/scripts/lib/build.sh"
command -v cmake >/dev/null || die "cmake is missing: run scripts/setup.sh"
command -v ninja >/dev/null || die "ninja is missing: run scripts/setup.sh"
command -v go >/dev/null || die "Go is missing: the tests need the local test database (tools/testdb)"

timings=()
failed=0
for kind in "${kinds[@]}"; do
  case "$kind" in
    asan)
      build="$root/build-asan"
      tests=(-L '^(unit|integration)$')
      ;;
    tsan)
      build="$root/build-tsan"
      tests=(-R '^(Concurrency|Abuse)\.')
      ;;
  esac

  start=$(date +%s)
  # The preset of the same name (CMakePresets.json) says what is built and with which sanitizers.
  build_dir_once "$kind" "$build"
  say "$kind: building (the first build also compiles the test database, about two minutes)"
  # A failed build ends the run here, with the build's status.
  build_targets_in "$build"
  [ -x "$build/bin/monitor" ] && [ -x "$build/bin/integration_tests" ] || die "$kind: the build failed"
  built=$(date +%s)

  logs="$build/sanitizer-logs"
  rm -rf "$logs"
  mkdir -p "$logs"
  # Reports go to files: the monitor's standard error lives in a temporary directory of its test.
  export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:log_path=$logs/asan"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"
  # The driver and libbson are not instrumented: see tests/tsan.supp.
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp:log_path=$logs/tsan"
  say "$kind: running tests"
  status=0
  # shellcheck disable=SC2086
  ctest --test-dir "$build" --output-on-failure -j4 --timeout 900 "${tests[@]}" ${CTEST_ARGS:-} || status=$?
  unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
  ran=$(date +%s)

  if compgen -G "$logs/*" >/dev/null; then
    say "$kind: sanitizer reports:"
    for f in "$logs"/*; do
      printf -- '--- %s\n' "$f"
      head -200 "$f"
    done
    status=1
  fi
  ((status == 0)) || failed=1
  timings+=("$(printf '%-5s build %4ss  tests %4ss  %s' "$kind" $((built - start)) $((ran - built)) \
    "$( ((status == 0)) && echo passed || echo FAILED)")")
done

printf '\n'
printf '%s\n' "${timings[@]}"
exit "$failed"
