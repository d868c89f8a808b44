#!/bin/sh
# Usage: bench/media/run.sh <build dir with -DKESTRUNE_BUILD_BENCH=ON> [rounds]
# Makes a photo-like 12-megapixel JPEG, previews it with previewRuntimeImage
# and with Pillow in alternation (best of each), then once each in a fresh
# process for the peak memory. Prints times in milliseconds and the ratios.
set -e
build=${1:-build/release}
rounds=${2:-3}
here=$(dirname "$0")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/ws"
/usr/bin/python3 "$here/make_photo.py" "$dir/ws/photo.jpg"
ls -l "$dir/ws/photo.jpg" | awk '{print "jpeg-bytes", $5}'
: > "$dir/times.txt"
i=0
while [ $i -lt "$rounds" ]; do
  "$build/bench/media/media_bench" "$dir/ws" "$dir/ws/photo.jpg" 5 >> "$dir/times.txt"
  /usr/bin/python3 "$here/pillow_preview.py" "$dir/ws/photo.jpg" 3 >> "$dir/times.txt"
  i=$((i + 1))
done
"$build/bench/media/media_bench" "$dir/ws" "$dir/ws/photo.jpg" once >> "$dir/times.txt"
/usr/bin/python3 "$here/pillow_preview.py" "$dir/ws/photo.jpg" once >> "$dir/times.txt"
/usr/bin/python3 - "$dir/times.txt" <<'PY'
import sys
best = {}
for line in open(sys.argv[1]):
    name, value = line.split()[:2]
    try:
        v = float(value)
    except ValueError:
        print(line.strip())
        continue
    # Times: the best of all rounds; memory: as measured.
    best[name] = min(best.get(name, v), v)
for name in sorted(best):
    print(f"{name} {best[name]:.3f}")
print(f"first preview: {best['pillow-first'] / best['ours-first']:.1f}x faster than Pillow (goal 5)")
print(f"first preview in a fresh process: {best['pillow-once'] / best['ours-once']:.1f}x faster than Pillow "
      f"(stages: read+hash {best['ours-once-read-hash']:.1f}, decode {best['ours-once-decode']:.1f}, "
      f"scale {best['ours-once-scale']:.1f}, encode {best['ours-once-encode']:.1f}, base64 {best['ours-once-base64']:.1f})")
print(f"stages of the best first preview: read+hash {best['ours-read-hash']:.1f}, decode {best['ours-decode']:.1f}, "
      f"scale {best['ours-scale']:.1f}, encode {best['ours-encode']:.1f}, base64 {best['ours-base64']:.1f}; "
      f"Pillow: read+decode {best['pillow-read-decode']:.1f}, RGBA {best['pillow-rgba']:.1f}, "
      f"resize {best['pillow-resize']:.1f}, encode {best['pillow-encode']:.1f}, base64 {best['pillow-base64']:.1f}")
print(f"peak memory: {best['ours-peak-mib']:.0f} MiB (goal under 100; Pillow {best['pillow-peak-mib']:.0f} MiB)")
print(f"cached repeat: {best['ours-cached']:.3f} ms best, {best['ours-cached-median']:.3f} ms median (goal under 1), "
      f"of which {best['ours-cached-without-read-hash']:.3f} ms besides reading and hashing the file")
print(f"ROW\t12 MP photo preview, first\t{best['ours-first']:.0f} ms\t{best['pillow-first']:.0f} ms (Pillow)\t"
      f"{best['pillow-first'] / best['ours-first']:.1f}x faster\t>= 5x")
print(f"ROW\t12 MP photo preview, peak memory\t{best['ours-peak-mib']:.0f} MiB\t{best['pillow-peak-mib']:.0f} MiB (Pillow)\t"
      f"{best['ours-peak-mib'] / best['pillow-peak-mib']:.2f}x\t< 100 MiB")
print(f"ROW\t12 MP photo preview, cached repeat\t{best['ours-cached-median']:.2f} ms\t-\t-\t< 1 ms")
PY
