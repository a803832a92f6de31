#!/bin/sh
# Long fuzzing runs: every libFuzzer target (or the ones named) for MINUTES
# each, one after the other at nice 10, each starting from the seeds kept
# beside it (FOLDER/fuzz/corpus/NAME) copied into a scratch folder, so the
# kept corpus stays small. Prints per target the executions, the coverage
# (cov: edges, ft: features) and the corpus size at the end, and whether it
# crashed; a crashing input is kept in the scratch folder.
#
#   bench/fuzz-long.sh MINUTES [TARGET...]
#
# Environment: TW_FUZZ_BUILD (default build/fuzz; configured with clang and
# built when it has no fuzz targets yet), FUZZ_DIR (default a new folder in
# /var/tmp) for the scratch corpora, logs and crashing inputs.
set -eu
cd "$(dirname "$0")/.."
if [ $# -lt 1 ] || ! [ "$1" -gt 0 ] 2>/dev/null; then
  echo "usage: bench/fuzz-long.sh MINUTES [TARGET...]" >&2
  exit 2
fi
minutes=$1
shift
build=${TW_FUZZ_BUILD:-build/fuzz}
if ! ls "$build"/fuzz/*_fuzz >/dev/null 2>&1; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DTW_FUZZ=ON -DTW_WERROR=ON -DCMAKE_CXX_FLAGS="-O1" >/dev/null
  nice -n 5 cmake --build "$build" -j "$(nproc)"
fi
if [ $# -eq 0 ]; then
  set -- $(cd "$build/fuzz" && ls -- *_fuzz)
fi
scratch=${FUZZ_DIR:-$(mktemp -d /var/tmp/tw-fuzz-XXXXXX)}
mkdir -p "$scratch"
echo "fuzz-long: $minutes min per target, scratch $scratch"
printf '%-28s %8s %12s %8s %7s %7s %7s  %s\n' target minutes executions exec/s cov ft units result
failed=0
for name in "$@"; do
  binary=$build/fuzz/$name
  if [ ! -x "$binary" ]; then
    echo "fuzz-long: no target $name in $build/fuzz" >&2
    failed=1
    continue
  fi
  corpus=$scratch/$name
  mkdir -p "$corpus"
  kept=$(find . -path ./build -prune -o -type d -path "*/fuzz/corpus/$name" -print | head -n 1)
  if [ -n "$kept" ]; then
    cp -n "$kept"/* "$corpus"/ 2>/dev/null || true
  fi
  log=$scratch/$name.log
  result=ok
  nice -n 10 "$binary" -max_total_time=$((minutes * 60)) -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$scratch/$name-" "$corpus" >"$log" 2>&1 ||
    result="CRASH (see $log)"
  [ "$result" = ok ] || failed=1
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  units=$(find "$corpus" -type f | wc -l)
  printf '%-28s %8s %12s %8s %7s %7s %7s  %s\n' "$name" "$minutes" "${executions:-?}" \
    "${speed:-?}" "${cov:-?}" "${ft:-?}" "$units" "$result"
done
exit $failed
