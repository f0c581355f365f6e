#!/bin/sh
# Runs every fuzz target of a fuzz build for a bounded time, from the seeds the database's own
# writers produce, and fails when any target finds a crash, a leak or a sanitizer report.
#   fuzz/run.sh <build dir> [seconds per target]
# New inputs go to <build dir>/fuzz-corpus/<target> (kept between runs), findings to
# <build dir>/fuzz-findings/<target>-*, logs to <build dir>/fuzz-logs/<target>.log.
set -u
build=${1:?usage: fuzz/run.sh <build dir> [seconds per target]}
seconds=${2:-10}
bin="$build/fuzz"
seeds="$build/fuzz-seeds"
rm -rf "$seeds"
"$bin/corvasta_fuzz_seeds" "$seeds" || { echo "fuzz: writing the seed corpora failed" >&2; exit 1; }
# The file-based targets rewrite their input file at every run: keep it in memory when we can.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  TMPDIR=/dev/shm
  export TMPDIR
fi
mkdir -p "$build/fuzz-corpus" "$build/fuzz-findings" "$build/fuzz-logs"
failed=0
for target in snapshot encoding wal ann_manifest hnsw_dump sparse_index payload_index vector_arena quant_params; do
  corpus="$build/fuzz-corpus/$target"
  log="$build/fuzz-logs/$target.log"
  mkdir -p "$corpus"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$bin/${target}_fuzz" -max_total_time="$seconds" -seed=1 -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/fuzz-findings/$target-" \
    "$corpus" "$seeds/$target" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -n 1)
  if [ "$rc" -eq 0 ]; then
    echo "fuzz $target: ${runs:-?} runs in ${seconds}s, no findings"
  else
    failed=1
    echo "fuzz $target: FAILED (exit $rc) after ${runs:-?} runs; see $log"
    grep -E "^==[0-9]+==ERROR|runtime error|^fuzz: |Test unit written to" "$log" | head -n 5
  fi
done
exit $failed
