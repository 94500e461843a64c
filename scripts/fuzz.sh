#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan and UBSan) into build-fuzz/ and runs each in turn.
#
#   scripts/fuzz.sh                 every target for FUZZ_SECONDS (default 60) seconds
#   scripts/fuzz.sh fuzz_query      only the targets named
#   scripts/fuzz.sh --smoke         every target over its seed corpus plus FUZZ_SMOKE_RUNS
#                                   (default 10,000) mutations
#
# Seeds live in fuzz/corpus/<target>/ and are only read; what a run discovers goes to
# build-fuzz/corpus/<target>/, crashing inputs to build-fuzz/artifacts/<target>/. Exits non-zero
# when a target finds a crash. FUZZ_BUILD_DIR overrides the build directory.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
smoke_runs="${FUZZ_SMOKE_RUNS:-10000}"

say() { printf '[fuzz] %s\n' "$*"; }
die() { printf '[fuzz] error: %s\n' "$*" >&2; exit 1; }

all_targets=(fuzz_options fuzz_query fuzz_clean_path fuzz_decode_row fuzz_json_string fuzz_http_request fuzz_authorization fuzz_users_file)
smoke=0
targets=()
for arg in "$@"; do
  case "$arg" in
    --smoke) smoke=1 ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    fuzz_*) targets+=("$arg") ;;
    *) die "unknown argument '$arg' (targets: ${all_targets[*]})" ;;
  esac
done
((${#targets[@]})) || targets=("${all_targets[@]}")

command -v clang++ >/dev/null || die "clang++ is missing (Debian packages clang and libclang-rt-14-dev; scripts/setup.sh installs them)"
echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
  clang++ -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - 2>/dev/null ||
  die "clang++ cannot link a libFuzzer target: the fuzzer runtime is missing (Debian package libclang-rt-14-dev)"

source "$root/scripts/lib/build.sh"
build_dir_once fuzz "$build"
say "building the fuzz targets (the first build compiles the monitor's code with clang, a few minutes)"
# A failed build ends the run here, with the build's status.
build_targets_in "$build" "${targets[@]}"
for t in "${targets[@]}"; do [ -x "$build/bin/$t" ] || die "build failed: $build/bin/$t is missing"; done

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

summary=()
failed=0
for t in "${targets[@]}"; do
  seeds="$root/fuzz/corpus/$t"
  [ -d "$seeds" ] || die "no seed corpus: $seeds"
  artifacts="$build/artifacts/$t"
  mkdir -p "$artifacts"
  args=(-print_final_stats=1 -timeout=10 -rss_limit_mb=2048 "-artifact_prefix=$artifacts/")
  [ -f "$root/fuzz/$t.dict" ] && args+=("-dict=$root/fuzz/$t.dict")
  if ((smoke)); then
    work="$(mktemp -d)"
    args+=("-runs=$smoke_runs" -max_total_time=30)
    say "$t: seeds plus $smoke_runs mutations"
  else
    work="$build/corpus/$t"
    mkdir -p "$work"
    args+=("-max_total_time=$seconds")
    say "$t: ${seconds} s"
  fi
  log="$build/$t.log"
  start=$(date +%s)
  if "$build/bin/$t" "${args[@]}" "$work" "$seeds" >"$log" 2>&1; then
    result="ok"
  else
    result="CRASH (see $log; input in $artifacts/)"
    failed=1
    grep -E 'ERROR:|runtime error|check failed|detail:|Test unit written' "$log" | head -8 >&2 || true
  fi
  took=$(($(date +%s) - start))
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
  if ((smoke)); then
    units="-"
    rm -rf "$work"
  else
    units="$(find "$work" -type f | wc -l)"
  fi
  summary+=("$(printf '%-18s %12s %10s %6ss %8s  %s' "$t" "${execs:-?}" "${rate:-?}" "$took" "$units" "$result")")
done

printf '\n%-18s %12s %10s %7s %8s  %s\n' target executions "execs/s" time corpus result
printf '%s\n' "${summary[@]}"
exit "$failed"
