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
"$build/bench/files/crc32_bench" > "$dir/crc.txt"
/usr/bin/python3 "$here/python_read.py" "$dir" > "$dir/python.txt"
cat "$dir/ours.txt" "$dir/crc.txt" "$dir/python.txt"
/usr/bin/python3 - "$dir" <<'PY'
import sys
d = sys.argv[1]
t = {}
refused = {}
for f in ("ours.txt", "crc.txt", "python.txt"):
    for line in open(f"{d}/{f}"):
        k, v = line.split()[:2]
        if k.endswith("-refused"):
            refused[k[:-len("-refused")]] = v
            continue
        try: t[k] = float(v)
        except ValueError: pass
def ms(v):
    return f"{v * 1000:.2f} ms"
rows = [
    ("Word file read (answer), 15 MB XML", "docx-answer", "python-docx", "python-docx", "x faster", ">= 20x"),
    ("Excel file read (answer), 10,000 x 10", "xlsx-answer", "openpyxl", "openpyxl", "x faster", ">= 20x"),
    ("Excel file read (answer), second sheet", "xlsx2-answer", "openpyxl-2", "openpyxl", "x faster", ">= 20x"),
    ("Word full parse", "docx-full", "docx-floor", "inflate + tokenise floor", "x the floor", "<= 1.2x"),
    ("Excel full parse", "xlsx-full", "xlsx-floor", "inflate + tokenise floor", "x the floor", "<= 1.2x"),
    ("Excel full parse, second sheet", "xlsx2-full", "xlsx2-floor", "inflate + tokenise floor", "x the floor", "<= 1.2x"),
]
for name, ours, anchor, what, how, goal in rows:
    if ours not in t or anchor not in t:
        print(f"ROW\t{name}\t(no figure: {refused.get(ours.split('-')[0], 'missing')})\t\t\t{goal}")
        continue
    ratio = t[anchor] / t[ours] if how == "x faster" else t[ours] / t[anchor]
    print(f"ROW\t{name}\t{ms(t[ours])}\t{ms(t[anchor])} ({what})\t{ratio:.2f}{how}\t{goal}")
print(f"ROW\tCRC-32 of inflated parts\t{t['crc32-kernel']:.2f} GB/s\t{t['crc32-zlib']:.2f} GB/s (zlib crc32_z); table form {t['crc32-table']:.2f} GB/s\t{t['crc32-kernel'] / t['crc32-zlib']:.2f}x\t-")
print(f"ROW\toversized Word part (17 MiB)\trefused: {refused.get('refused-docx', 'NOT refused')}\t-\t-\trefused, no crash")
PY
