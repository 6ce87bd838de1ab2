#!/bin/sh
# Builds everything and runs every test. SHEAFOUT_SANITIZE=1 builds with ASan and UBSan (in
# build-asan); SHEAFOUT_SANITIZE=thread runs the host tests under ThreadSanitizer (in
# build-tsan); SHEAFOUT_JOBS sets how many jobs the build and ctest run at once (default: one
# a processor).
set -e
cd "$(dirname "$0")/.."
sh tools/setup.sh
jobs=${SHEAFOUT_JOBS:-$(nproc)}
if [ "$SHEAFOUT_SANITIZE" = thread ]; then
  # ThreadSanitizer over the host's threads (line I/O, keys, a print queue's), its timer
  # signal and the main thread: the host's unit tests and the built program's printer,
  # serial, outcome and print queue runs.
  export TSAN_OPTIONS="halt_on_error=1 $TSAN_OPTIONS"
  cmake -S . -B build-tsan -DSHEAFOUT_TSAN=ON -DBUILD_TESTING=ON >/dev/null
  cmake --build build-tsan -j"$jobs" --target host_tests sheafout
  cd build-tsan
  exec ctest --output-on-failure -j"$jobs" -R '^[A-Z][A-Za-z0-9]*\.|^host_program_(Printer|Serial|Outcomes|Lines)$|^host_queue_' -E NOT_BUILT
fi
if [ -n "$SHEAFOUT_SANITIZE" ]; then build=build-asan; san=ON; else build=build; san=OFF; fi
cmake -S . -B "$build" -DSHEAFOUT_SANITIZE=$san -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j"$jobs"
cd "$build"
ctest --output-on-failure -j"$jobs"
