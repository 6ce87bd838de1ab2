#!/bin/sh
# Builds sheafout, its DOS program, its manual page and changelog (all that `cmake --install`
# and the Debian package take), and prints the bundled example report, last page first, on the DOS
# printer device wired to a file. Installs only the packages of tools/build-packages.txt;
# SHEAFOUT_JOBS sets how many jobs the build runs at once (default: one a processor).
set -e
cd "$(dirname "$0")/.."
sh tools/setup.sh tools/build-packages.txt
# A new build leaves the tests out (they need tools/packages.txt); tools/test.sh turns
# them on in the same build.
testing=""
[ -f build/CMakeCache.txt ] || testing="-DBUILD_TESTING=OFF"
cmake -S . -B build $testing >/dev/null
cmake --build build -j"${SHEAFOUT_JOBS:-$(nproc)}"
out="$PWD/build/report.prn"
rm -f "$out"
SHEAFOUT_PRN="$out" build/sheafout examples/report.txt P 57
pages=$(tr -cd '\f' <"$out" | wc -c)
echo "sheafout printed examples/report.txt to $out: $(wc -c <"$out") bytes, $pages pages, last page first."
echo "First lines of the stream (the report's last page):"
head -n 3 "$out" | tr -d '\r'
echo "Next: \"First things to try\" in README.md."
