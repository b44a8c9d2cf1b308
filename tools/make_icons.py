#!/usr/bin/env python3
"""Draws the application icon (a rounded green square with a white K) and writes icons/*.png
and icons/icon.ico. Run by hand when the icon changes; the outputs are kept in the tree."""
import math
import struct
import sys
import zlib
from pathlib import Path


def pixel(x, y, n):
    # Coordinates in 0..1 with antialiasing by 4x4 supersampling.
    def inside(u, v):
        r = 0.22
        cx = min(max(u, r), 1 - r)
        cy = min(max(v, r), 1 - r)
        if (u - cx) ** 2 + (v - cy) ** 2 > r * r:
            return None
        # The K: a vertical bar and two diagonal strokes.
        def seg(ax, ay, bx, by, w):
            dx, dy = bx - ax, by - ay
            t = max(0, min(1, ((u - ax) * dx + (v - ay) * dy) / (dx * dx + dy * dy)))
            return math.hypot(u - (ax + t * dx), v - (ay + t * dy)) <= w
        k = seg(0.36, 0.26, 0.36, 0.74, 0.065) or seg(0.40, 0.52, 0.66, 0.26, 0.06) or seg(0.45, 0.48, 0.68, 0.74, 0.06)
        if k:
            return (255, 255, 255)
        g = v
        return (int(30 + 20 * g), int(120 - 30 * g), int(90 - 20 * g))
    acc = [0, 0, 0, 0]
    for i in range(4):
        for j in range(4):
            c = inside((x + (i + 0.5) / 4) / n, (y + (j + 0.5) / 4) / n)
            if c:
                acc[0] += c[0]; acc[1] += c[1]; acc[2] += c[2]; acc[3] += 255
    a = acc[3] // 16
    if a == 0:
        return (0, 0, 0, 0)
    cover = acc[3] / 255
    return (int(acc[0] / cover), int(acc[1] / cover), int(acc[2] / cover), a)


def png(n):
    rows = b""
    for y in range(n):
        rows += b"\0" + b"".join(bytes(pixel(x, y, n)) for x in range(n))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for n, data in images:
        entries += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return head + entries + blobs


out = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "icons")
out.mkdir(exist_ok=True)
sizes = {n: png(n) for n in (16, 24, 32, 48, 64, 128, 256)}
(out / "32x32.png").write_bytes(sizes[32])
(out / "128x128.png").write_bytes(sizes[128])
(out / "128x128@2x.png").write_bytes(sizes[256])
(out / "icon.ico").write_bytes(ico(sorted(sizes.items())))
