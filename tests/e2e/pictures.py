"""The pictures examples/trace_host.c sends, recomputed here to check what the
viewer received: rows top first as the host keeps them, and the bytes the
client library is handed (rows bottom first, 1-bit rows complemented by
DrawBWImage, padding included)."""

from dataclasses import dataclass

GREY_W, GREY_H = 201, 121
BW_W, BW_H = 83, 61
# ShowFunc(row_sums, GREY_H, top, left, height), then the host's DrawString.
CURVE_TOP, CURVE_LEFT, CURVE_HEIGHT = 10, 10, 100
LABEL = 'DrawString(10,115,"row sums",255)'


def stride(width: int, bits: int) -> int:
    return (width * bits + 31) // 32 * 4


def grey_rows() -> list:
    rows = []
    for y in range(GREY_H):
        row = bytearray(stride(GREY_W, 8))
        for x in range(GREY_W):
            dx, dy = x - GREY_W // 2, y - GREY_H // 2
            row[x] = (dx * dx + dy * dy) // 24 % 128 + y * 127 // (GREY_H - 1)
        rows.append(bytes(row))
    return rows


def bw_rows() -> list:
    rows = []
    for y in range(BW_H):
        row = bytearray(stride(BW_W, 1))
        for x in range(BW_W):
            if (x // 7 + y // 7) % 2 == 0:
                row[x // 8] |= 0x80 >> (x % 8)
        rows.append(bytes(row))
    return rows


def fnv1a64(data: bytes) -> str:
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"


@dataclass
class Picture:
    name: str
    format: int
    width: int
    height: int
    rows: list  # top row first, as the host keeps them
    inverted: bool  # DrawBWImage complements every byte it sends

    def sent(self) -> bytes:
        data = b"".join(reversed(self.rows))
        return bytes(b ^ 0xFF for b in data) if self.inverted else data

    def pixel(self, x: int, y: int) -> int:
        """The value at (x, y), top row first: a grey level, or a bit (1 = set
        in what was sent)."""
        if self.format == 2:
            return self.rows[y][x]
        bit = (self.rows[y][x // 8] >> (7 - x % 8)) & 1
        return bit ^ 1 if self.inverted else bit


def expected() -> list:
    """The pictures in the order the host sends them."""
    grey, bw = grey_rows(), bw_rows()
    return [
        Picture("DrawGrayImage", 2, GREY_W, GREY_H, grey, False),
        Picture("DrawBWImage", 1, BW_W, BW_H, bw, True),
        Picture("DrawBWImageReverse", 1, BW_W, BW_H, bw, False),
    ]


def curve() -> list:
    """ShowFunc's calls for the grey raster's row sums, as the viewer's log
    writes them (engine handle left out): the frame, the baseline, then one
    segment per pair of neighbouring sums, each sum scaled in two rounded
    double divisions (max / height, then value / scale), truncated."""
    sums = [sum(row[:GREY_W]) for row in grey_rows()]
    n, left, bottom = len(sums), CURVE_LEFT, CURVE_TOP + CURVE_HEIGHT
    scale = max([0] + sums) / CURVE_HEIGHT
    y = [bottom - (int(v / scale) if scale > 0 else 0) for v in sums]
    calls = [f"DrawRect({left},{CURVE_TOP},{left + n},{bottom},0,16777215,16777215)",
             f"DrawLine({left},{bottom},{left + n},{bottom},0,255)"]
    calls += [f"DrawLine({left + i - 1},{y[i - 1]},{left + i},{y[i]},0,255)" for i in range(1, n)]
    return calls


def calls() -> list:
    """Every drawing call the host makes, in order, as the viewer's log
    writes them: the rasters with their size and checksum, the curve, the
    label."""
    rasters = [f"DrawMemImage({p.format},0,0,{p.width},{p.height},97,97,"
               f"<{len(p.sent())} {fnv1a64(p.sent())}>,{len(p.sent())})" for p in expected()]
    return rasters + curve() + [LABEL]


SHAPES = len(curve()) + 1
