#!/bin/sh
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and UBSan, and runs each
# one from its seed corpus for SECONDS seconds (default 60). A crash fails the script and
# leaves its input in the build folder (crash-*, timeout-*, oom-*). Paths given to the
# targets are absolute: fuzz_command_line works in a folder of its own.
#     sh fuzz/smoke.sh [SECONDS]       build folder: $SHEAFOUT_FUZZ_BUILD or build-fuzz
set -e
cd "$(dirname "$0")/.."
secs=${1:-60}
build=${SHEAFOUT_FUZZ_BUILD:-build-fuzz}
jobs=${SHEAFOUT_JOBS:-2}
targets="fuzz_list_line fuzz_pages fuzz_window_text fuzz_command_line fuzz_keys"

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSHEAFOUT_SANITIZE=ON -DCMAKE_CXX_FLAGS= >/dev/null
cmake --build "$build" -j"$jobs" --target $targets

root=$(pwd)
for t in $targets; do
  work="$root/$build/fuzz/corpus-$t"
  mkdir -p "$work"
  echo "== $t: ${secs}s"
  (cd "$root/$build/fuzz" &&
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "./$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$root/$build/fuzz/" "$work" "$root/fuzz/corpus/$t" 2>"$t.log") || {
    tail -60 "$root/$build/fuzz/$t.log"
    echo "fuzz/smoke.sh: $t failed; see $build/fuzz/$t.log and $build/fuzz/crash-*" >&2
    exit 1
  }
  grep -E '^(stat::number_of_executed_runs|stat::peak_rss_mb)|Done [0-9]+ runs' "$root/$build/fuzz/$t.log" || true
done
