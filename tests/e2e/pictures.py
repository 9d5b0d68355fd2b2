"""The pictures examples/trace_host.c sends, recomputed here to check what the
viewer received: rows top first as the host keeps them, and the bytes the
client library is handed (rows bottom first, 1-bit rows complemented by
DrawBWImage, padding included)."""

from dataclasses import dataclass

GREY_W, GREY_H = 201, 121
BW_W, BW_H = 83, 61
# ShowFunc: a frame, a baseline and a segment between neighbouring row sums;
# then the host's own DrawString.
SHAPES = 1 + 1 + (GREY_H - 1) + 1


def stride(width: int, bits: int) -> int:
    return (width * bits + 31) // 32 * 4


def grey_rows() -> list:
    rows = []
    for y in range(GREY_H):
        row = bytearray(stride(GREY_W, 8))
        for x in range(GREY_W):
            dx, dy = x - GREY_W // 2, y - GREY_H // 2
            row[x] = (dx * dx + dy * dy) // 24 % 128 + x * 127 // (GREY_W - 1)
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
