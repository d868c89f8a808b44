#!/bin/sh
# Usage: bench/files/run.sh <build dir>. Builds the fixtures, times our reader
# against python-docx and openpyxl on the same files in the same run, and the
# full parse against the inflate-and-tokenise floor. Prints times and ratios.
set -e
build=${1:-build/release}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
here=$(dirname "$0")
/usr/bin/python3 "$here/make_fixtures.py" "$dir"
"$build/bench/files/files_bench" "$dir" > "$dir/ours.txt"
/usr/bin/python3 "$here/python_read.py" "$dir" > "$dir/python.txt"
cat "$dir/ours.txt" "$dir/python.txt"
/usr/bin/python3 - "$dir" <<'PY'
import sys
d = sys.argv[1]
t = {}
for f in ("ours.txt", "python.txt"):
    for line in open(f"{d}/{f}"):
        k, v = line.split()[:2]
        try: t[k] = float(v)
        except ValueError: pass
def ms(v):
    return f"{v * 1000:.2f} ms"
print(f"docx answer: {t['python-docx'] / t['docx-answer']:.1f}x faster than python-docx (goal 20)")
print(f"xlsx answer: {t['openpyxl'] / t['xlsx-answer']:.1f}x faster than openpyxl (goal 20)")
print(f"docx full parse: {t['docx-full'] / t['docx-floor']:.2f}x the floor (goal 1.2)")
print(f"xlsx full parse: {t['xlsx-full'] / t['xlsx-floor']:.2f}x the floor (goal 1.2)")
rows = [
    ("Word file read (answer)", t['docx-answer'], t['python-docx'], "python-docx", "x faster", ">= 20x"),
    ("Excel file read (answer)", t['xlsx-answer'], t['openpyxl'], "openpyxl", "x faster", ">= 20x"),
    ("Word full parse", t['docx-full'], t['docx-floor'], "inflate + tokenise floor", "x the floor", "<= 1.2x"),
    ("Excel full parse", t['xlsx-full'], t['xlsx-floor'], "inflate + tokenise floor", "x the floor", "<= 1.2x"),
]
for name, ours, anchor, what, how, goal in rows:
    ratio = anchor / ours if how == "x faster" else ours / anchor
    print(f"ROW\t{name}\t{ms(ours)}\t{ms(anchor)} ({what})\t{ratio:.2f}{how}\t{goal}")
PY
