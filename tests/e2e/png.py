"""Just enough PNG for the end-to-end checks: decodes non-interlaced 8-bit
grey, grey+alpha, RGB and RGBA images and 1-bit grey ones (what Chromium's
screenshots and the viewer's pictures are) into rows of (r, g, b) bytes."""

import struct
import zlib

_CHANNELS = {0: 1, 2: 3, 4: 2, 6: 4}  # colour type -> samples per pixel


class Image:
    def __init__(self, width: int, height: int, rows: list):
        self.width, self.height, self.rows = width, height, rows  # rows: RGB bytes

    def rgb(self, x: int, y: int) -> tuple:
        i = 3 * x
        return tuple(self.rows[y][i : i + 3])


def _unfilter(raw: bytes, stride: int, height: int, bpp: int) -> list:
    rows, prev, pos = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[pos], bytearray(raw[pos + 1 : pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
            elif kind != 0:
                raise ValueError(f"PNG filter type {kind}")
        rows.append(line)
        prev = line
    return rows


def decode(data: bytes) -> Image:
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, header = 8, [], None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos : pos + 4])
        kind, body = data[pos + 4 : pos + 8], data[pos + 8 : pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    if header is None:
        raise ValueError("PNG without IHDR")
    width, height, depth, colour, _, _, interlace = header
    bilevel = depth == 1 and colour == 0
    if not (depth == 8 or bilevel) or colour not in _CHANNELS or interlace != 0:
        raise ValueError(f"unsupported PNG: depth {depth}, colour type {colour}, interlace {interlace}")
    channels = _CHANNELS[colour]
    stride = (width + 7) // 8 if bilevel else width * channels
    rows = _unfilter(zlib.decompress(b"".join(idat)), stride, height, channels)
    out = []
    for line in rows:
        if bilevel:  # the leftmost pixel in the top bit; 1 white
            bits = (line[x // 8] >> (7 - x % 8) & 1 for x in range(width))
            out.append(bytes(v for bit in bits for v in (255 * bit,) * 3))
        elif channels == 3:
            out.append(bytes(line))
        elif channels == 4:
            out.append(bytes(b for i, b in enumerate(line) if i % 4 != 3))
        else:  # grey, with or without alpha
            out.append(bytes(v for v in line[::channels] for _ in range(3)))
    return Image(width, height, out)
