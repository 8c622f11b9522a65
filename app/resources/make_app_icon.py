#!/usr/bin/python3
"""Draws the application icon (1024 x 1024 PNG): a blue rounded square holding a white tag
with three value lines. Run by hand when the design changes; the PNG is committed."""
import struct
import sys
import zlib

import numpy as np

N = 1024


def smooth(distance):
    """Coverage from a signed distance in pixels (negative inside), one pixel of blur."""
    return np.clip(0.5 - distance, 0.0, 1.0)


def rounded_box(x, y, x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    qx, qy = np.abs(x - cx) - hx, np.abs(y - cy) - hy
    outside = np.hypot(np.maximum(qx, 0), np.maximum(qy, 0))
    inside = np.minimum(np.maximum(qx, qy), 0)
    return outside + inside - r


def convex_polygon(x, y, points, r):
    """Distance to a convex polygon (clockwise in screen space), rounded by r."""
    d = np.full(x.shape, -np.inf)
    n = len(points)
    for i in range(n):
        (ax, ay), (bx, by) = points[i], points[(i + 1) % n]
        ex, ey = bx - ax, by - ay
        length = np.hypot(ex, ey)
        nx, ny = ey / length, -ex / length  # outward normal
        d = np.maximum(d, (x - ax) * nx + (y - ay) * ny)
    return d - r


def main(out_path):
    y, x = np.mgrid[0:N, 0:N].astype(np.float64) + 0.5

    # Background: rounded square with a diagonal gradient.
    t = np.clip((x + y) / (2 * N), 0, 1)[..., None]
    top, bottom = np.array([0x5b, 0x93, 0xf0]), np.array([0x21, 0x55, 0xb6])
    rgb = top * (1 - t) + bottom * t
    alpha = smooth(rounded_box(x, y, 40, 40, N - 40, N - 40, 210))

    # The tag, turned 35 degrees about the centre: sample in the tag's own frame.
    a = np.radians(35)
    cx = cy = N / 2
    tx = (x - cx) * np.cos(a) + (y - cy) * np.sin(a) + cx
    ty = -(x - cx) * np.sin(a) + (y - cy) * np.cos(a) + cy
    tag = [(205, 512), (430, 342), (805, 342), (805, 682), (430, 682)]
    tag_cover = smooth(convex_polygon(tx, ty, tag, 26))
    hole = smooth(np.hypot(tx - 352, ty - 512) - 42)
    tag_cover = tag_cover * (1 - hole)

    # Soft shadow under the tag.
    shadow = smooth((convex_polygon(tx, ty - 18, tag, 26)) / 14.0) * 0.22
    rgb = rgb * (1 - shadow[..., None])

    white = np.array([255, 255, 255])
    rgb = rgb * (1 - tag_cover[..., None]) + white * tag_cover[..., None]

    lines = np.zeros_like(x)
    for row, length in ((452, 250), (512, 200), (572, 230)):
        lines = np.maximum(lines, smooth(rounded_box(tx, ty, 470, row - 17, 470 + length,
                                                     row + 17, 17)))
    ink = np.array([0x39, 0x74, 0xde])
    lines = lines * tag_cover
    rgb = rgb * (1 - lines[..., None]) + ink * lines[..., None]

    rgba = np.dstack([np.clip(np.rint(rgb), 0, 255), np.rint(alpha * 255)]).astype(np.uint8)

    raw = b"".join(b"\x00" + rgba[row].tobytes() for row in range(N))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", N, N, 8, 6, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
    with open(out_path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "app_icon.png")
