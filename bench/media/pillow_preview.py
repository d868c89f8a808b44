#!/usr/bin/python3
"""The same preview with Pillow: open, convert to RGBA, bilinear resize into
1,200 x 1,200, PNG save, Base64 data URL. Prints "name milliseconds" lines:
best of N with its stages, or with "once" a single run and the peak memory."""
import base64
import io
import resource
import sys
import time

from PIL import Image


def preview(path):
    t = [time.perf_counter()]
    with open(path, "rb") as f:
        data = f.read()
    im = Image.open(io.BytesIO(data))
    im.load()
    t.append(time.perf_counter())
    im = im.convert("RGBA")
    t.append(time.perf_counter())
    w, h = im.size
    if w > 1200 or h > 1200:
        size = (w * 1200 // h or 1, 1200) if w < h else (1200, h * 1200 // w or 1)
        im = im.resize(size, Image.BILINEAR)
    t.append(time.perf_counter())
    out = io.BytesIO()
    im.save(out, "PNG")
    t.append(time.perf_counter())
    url = "data:image/png;base64," + base64.b64encode(out.getvalue()).decode("ascii")
    t.append(time.perf_counter())
    return [(b - a) * 1000 for a, b in zip(t, t[1:])], url, im.size


def main():
    path = sys.argv[1]
    if len(sys.argv) > 2 and sys.argv[2] == "once":
        stages, url, size = preview(path)
        print(f"pillow-once {sum(stages):.2f}")
        print(f"pillow-peak-mib {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.1f}")
        print(f"pillow-size {size[0]}x{size[1]} {len(url)}")
        return
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    best = None
    for _ in range(runs):
        stages, _, _ = preview(path)
        if best is None or sum(stages) < sum(best):
            best = stages
    print(f"pillow-first {sum(best):.2f}")
    for name, value in zip(("read-decode", "rgba", "resize", "encode", "base64"), best):
        print(f"pillow-{name} {value:.2f}")


if __name__ == "__main__":
    main()
