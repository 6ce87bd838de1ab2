#!/bin/sh
# Builds everything and runs every test. SHEAFOUT_SANITIZE=1 builds with ASan and UBSan (in
# build-asan); SHEAFOUT_JOBS sets how many jobs the build and ctest run at once (default: one
# a processor).
set -e
cd "$(dirname "$0")/.."
sh tools/setup.sh
if [ -n "$SHEAFOUT_SANITIZE" ]; then build=build-asan; san=ON; else build=build; san=OFF; fi
jobs=${SHEAFOUT_JOBS:-$(nproc)}
cmake -S . -B "$build" -DSHEAFOUT_SANITIZE=$san >/dev/null
cmake --build "$build" -j"$jobs"
cd "$build"
ctest --output-on-failure -j"$jobs"
