#!/usr/bin/python3
"""Writes a photo-like 12-megapixel JPEG (4000 x 3000) to the given path.

Smooth colour regions, hard edges and sensor-like noise, so that decoding,
scaling and PNG compression see data shaped like a camera picture rather than
a flat or purely random one. Deterministic for a given seed."""
import random
import sys

from PIL import Image, ImageDraw, ImageFilter


def make(path, width=4000, height=3000, seed=7, quality=90):
    rnd = random.Random(seed)
    base = Image.new("RGB", (40, 30))
    base.putdata([(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)) for _ in range(40 * 30)])
    img = base.resize((width, height), Image.BICUBIC)
    draw = ImageDraw.Draw(img)
    for _ in range(300):
        x, y = rnd.randrange(width), rnd.randrange(height)
        w, h = rnd.randrange(20, 600), rnd.randrange(20, 600)
        colour = (rnd.randrange(256), rnd.randrange(256), rnd.randrange(256))
        if rnd.random() < 0.5:
            draw.ellipse((x, y, x + w, y + h), fill=colour)
        else:
            draw.line((x, y, x + w, y + h), fill=colour, width=rnd.randrange(1, 12))
    img = img.filter(ImageFilter.GaussianBlur(1.2))
    noise = Image.effect_noise((width, height), 40).convert("RGB")
    img = Image.blend(img, noise, 0.2)
    img.save(path, "JPEG", quality=quality)


if __name__ == "__main__":
    make(sys.argv[1])
