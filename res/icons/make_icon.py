#!/usr/bin/env python3
"""Draws the updater's application icon and writes it as a Windows .ico file.

The picture is a game disc with the updater's red progress bar across it. It is drawn at
16, 32 and 48 pixels, each twice: in the 16 colours of the standard VGA palette (4 bits per
pixel) and shaded in up to 256 colours (8 bits per pixel). Transparent pixels use palette
index 0 (black) with their AND-mask bit set.

Usage: make_icon.py OUTPUT.ico
"""

import math
import struct
import sys

SIZES = (16, 32, 48)

# The 16 colours of the standard VGA palette, black first (the transparent pixels' index).
VGA = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, DARK_GREY, LIGHT_GREY, WHITE, RED = VGA[0], VGA[8], VGA[7], VGA[15], VGA[9]


def disc_colour(size, x, y, shaded):
    """The disc's colour at a pixel centre, or None outside the disc and inside its hole."""
    centre = (size - 1) / 2
    dx, dy = x - centre, y - centre
    distance = math.hypot(dx, dy)
    radius, hole = size * 0.48, size * 0.11
    if distance > radius or distance < hole:
        return None
    if distance > radius - 1 or distance < hole + 1:
        return DARK_GREY
    angle = math.atan2(dy, dx)
    sheen = abs(math.cos(2 * angle + 0.6))
    if not shaded:
        return WHITE if sheen > 0.8 else LIGHT_GREY
    # A silver surface with a faint coloured sheen, in coarse steps so the colours stay few.
    level = 150 + 8 * round(12 * sheen)
    tint = 6 * round(3 * math.sin(angle * 3))
    return (min(255, level + tint), level, min(255, level - tint))


def bar_colour(size, x, y, shaded):
    """The progress bar's colour at a pixel, or None outside it."""
    left, right = round(size * 0.06), size - round(size * 0.06)
    top, bottom = round(size * 0.62), round(size * 0.62) + max(4, round(size * 0.22))
    if not (left <= x < right and top <= y < bottom):
        return None
    if x in (left, right - 1) or y in (top, bottom - 1):
        return BLACK
    if x < left + (right - left) * 6 // 10:
        if not shaded:
            return RED
        # Lighter at the top, darker at the bottom.
        step = (y - top) * 100 // (bottom - top)
        return (255, max(0, 90 - step), max(0, 90 - step))
    return WHITE


def draw(size, shaded):
    """Rows of pixels, top first: a colour, or None where the icon is transparent."""
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            colour = bar_colour(size, x, y, shaded)
            row.append(colour if colour is not None else disc_colour(size, x, y, shaded))
        rows.append(row)
    return rows


def palette_for(rows, bits):
    if bits == 4:
        return list(VGA)
    colours = [BLACK] + sorted({c for row in rows for c in row if c is not None} - {BLACK})
    if len(colours) > 256:
        sys.exit(f"make_icon: {len(colours)} colours do not fit a 256-colour palette")
    return colours + [BLACK] * (256 - len(colours))


def padded(data):
    return data + b"\0" * (-len(data) % 4)


def image(size, bits):
    """One icon image: BITMAPINFOHEADER, palette, colour bitmap, AND mask, rows bottom up."""
    rows = draw(size, shaded=bits == 8)
    palette = palette_for(rows, bits)
    index = {c: i for i, c in reversed(list(enumerate(palette)))}
    colour_rows, mask_rows = [], []
    for row in reversed(rows):
        indices = [0 if c is None else index[c] for c in row]
        if bits == 4:
            packed = bytes((indices[i] << 4) | indices[i + 1] for i in range(0, size, 2))
        else:
            packed = bytes(indices)
        colour_rows.append(padded(packed))
        mask = bytearray((size + 7) // 8)
        for x, c in enumerate(row):
            if c is None:
                mask[x // 8] |= 0x80 >> (x % 8)
        mask_rows.append(padded(bytes(mask)))
    pixels = b"".join(colour_rows) + b"".join(mask_rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, bits, 0, len(pixels), 0, 0, 0, 0)
    quads = b"".join(struct.pack("BBBB", b, g, r, 0) for r, g, b in palette)
    return header + quads + pixels


def icon_file():
    images = [(size, bits, image(size, bits)) for size in SIZES for bits in (4, 8)]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = len(out) + 16 * len(images)
    for size, bits, data in images:
        colour_count = 16 if bits == 4 else 0
        out += struct.pack("<BBBBHHII", size, size, colour_count, 0, 1, bits, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, _, data in images)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    with open(sys.argv[1], "wb") as f:
        f.write(icon_file())


if __name__ == "__main__":
    main()
