#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build (fuzz/, -DTROVANE_FUZZ=ON) for
# a while, as many at once as asked, each on a copy of its seed corpus in
# fuzz/corpus/<target>/ (the committed seeds are never changed).
#
#   scripts/run_fuzzers.sh BUILD_DIR [SECONDS [JOBS [TARGET...]]]
#
# SECONDS is each target's run (60 by default), JOBS how many run at once
# (the machine's cores by default, and no more than one per GiB of available
# memory). A target that finds a crash, a leak, undefined behaviour or an
# input slower than 10 seconds fails the run: its sanitizer report and the
# input (hex and base64, to paste into a unit test) are printed. Each
# target's summary line gives its executions and the coverage it reached.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: run_fuzzers.sh BUILD_DIR [SECONDS [JOBS [TARGET...]]]}
seconds=${2:-60}
jobs=${3:-$(nproc)}
shift $(( $# < 3 ? $# : 3 ))
# A target with its sanitizers takes up to about a GiB: no more run at once
# than the memory holds.
available_gib=$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo 2>/dev/null || echo 0)
if ((available_gib >= 1 && jobs > available_gib)); then jobs=$available_gib; fi
if ((jobs < 1)); then jobs=1; fi
targets=("$@")
if ((${#targets[@]} == 0)); then
  for program in "$build"/bin/fuzz_*; do
    [[ -x "$program" ]] && targets+=("${program##*/fuzz_}")
  done
fi
if ((${#targets[@]} == 0)); then
  echo "run_fuzzers: no fuzz targets in $build/bin" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/trovane-fuzz-run.XXXXXX")
trap 'rm -rf "$work"' EXIT

run_target() {
  local target=$1 dir="$work/$1"
  mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/tmp"
  if [[ -d "fuzz/corpus/$target" ]]; then cp -r "fuzz/corpus/$target/." "$dir/corpus/"; fi
  local status=0
  # The file-based targets' private folders go there too, so that one a
  # crash left behind goes with the run.
  TMPDIR="$dir/tmp" "$build/bin/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus" >"$dir/log" 2>&1 ||
    status=$?
  local last
  last=$(grep -E '^#[0-9]+' "$dir/log" | tail -n 1 | grep -oE '^#[0-9]+|cov: [0-9]+|ft: [0-9]+' |
         tr '\n' ' ' || true)
  if ((status == 0)); then
    echo "fuzz_$target: ok, ${seconds}s, execs ${last}"
    return 0
  fi
  {
    echo "==== fuzz_$target FAILED (exit $status) after execs ${last}"
    grep -vE '^#[0-9]+|^	NEW_FUNC|^INFO:' "$dir/log" | tail -n 80
    local input
    for input in "$dir"/artifacts/*; do
      [[ -f "$input" ]] || continue
      echo "---- input ${input##*/} ($(stat -c %s "$input") bytes), hex:"
      od -An -v -tx1 "$input" | head -n 64
      echo "---- base64:"
      base64 -w 76 "$input" | head -n 64
    done
    echo "==== end of fuzz_$target"
  } >"$dir/report"
  cat "$dir/report"
  return 1
}
export -f run_target
export build seconds work

failed=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target "$@"' _ {} || failed=1
if ((failed)); then
  echo "run_fuzzers: a target failed (see its report above)" >&2
  exit 1
fi
echo "run_fuzzers: ${#targets[@]} targets ran ${seconds}s each without a finding"
