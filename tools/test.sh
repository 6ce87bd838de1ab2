#!/bin/sh
# Builds everything and runs every test. SHEAFOUT_SANITIZE=1 builds with ASan and UBSan.
set -e
cd "$(dirname "$0")/.."
sh tools/setup.sh
if [ -n "$SHEAFOUT_SANITIZE" ]; then build=build-asan; san=ON; else build=build; san=OFF; fi
cmake -S . -B "$build" -DSHEAFOUT_SANITIZE=$san >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)"
