#!/bin/sh
# Builds sheafout and prints the bundled example report, last page first, on the DOS printer
# device wired to a file. SHEAFOUT_JOBS sets how many jobs the build runs at once (default: one
# a processor).
set -e
cd "$(dirname "$0")/.."
sh tools/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j"${SHEAFOUT_JOBS:-$(nproc)}" --target sheafout
out="$PWD/build/report.prn"
rm -f "$out"
SHEAFOUT_PRN="$out" build/sheafout examples/report.txt P 57
pages=$(tr -cd '\f' <"$out" | wc -c)
echo "sheafout printed examples/report.txt to $out: $(wc -c <"$out") bytes, $pages pages, last page first."
echo "First lines of the stream (the report's last page):"
head -n 3 "$out" | tr -d '\r'
echo "Next: \"First things to try\" in README.md."
