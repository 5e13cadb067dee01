#!/usr/bin/python3
"""Independent checks of the graphics library's files and pictures, on
python3-pil and colorsys.

Raw picture files (.rgba) are: width and height as two 4-byte little-endian
numbers, then width x height pixels of R, G, B, A bytes, straight alpha.

  graphics_checks.py pngs DIR        writes sample PNGs and their pixels
  graphics_checks.py jpegs DIR       writes sample JPEGs and their pixels
  graphics_checks.py decode IN OUT   decodes any picture file to raw pixels
  graphics_checks.py qtables IN      prints the JPEG's quantisation tables
  graphics_checks.py ppm IN OUT      writes a raw picture as a binary PPM
  graphics_checks.py hsb R,G,B ...   prints colorsys's hue (degrees), saturation, value
  graphics_checks.py screen DISPLAY OUT   grabs an X screen to raw pixels
  graphics_checks.py draw DISPLAY STEP    draws step STEP of the session on an X screen
"""
import colorsys
import ctypes
import io
import json
import os
import struct
import sys
import zlib

from PIL import Image, ImageGrab


def write_raw(path, image):
    image = image.convert("RGBA")
    with open(path, "wb") as f:
        f.write(struct.pack("<II", image.width, image.height))
        f.write(image.tobytes())


def sample_rgba(width, height):
    image = Image.new("RGBA", (width, height))
    image.putdata([((x * 255) // max(1, width - 1), (y * 255) // max(1, height - 1), (x * y) % 256,
                    (x * 37 + y * 11) % 256) for y in range(height) for x in range(width)])
    return image


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def interlaced_png(image):
    """An Adam7-interlaced RGBA PNG, written by hand (PIL writes none)."""
    width, height = image.size
    pixels = image.tobytes()
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    raw = bytearray()
    for x0, y0, dx, dy in passes:
        columns = range(x0, width, dx)
        if not columns:
            continue
        for y in range(y0, height, dy):
            raw.append(0)
            for x in columns:
                offset = (y * width + x) * 4
                raw += pixels[offset:offset + 4]
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 1)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", zlib.compress(bytes(raw)))
            + png_chunk(b"IEND", b""))


def pngs(folder):
    rgba = sample_rgba(13, 10)
    rgba.save(os.path.join(folder, "rgba.png"))
    grey = Image.new("L", (17, 9))
    grey.putdata([(x * 15 + y * 3) % 256 for y in range(9) for x in range(17)])
    grey.save(os.path.join(folder, "grey.png"))
    palette = rgba.convert("RGB").quantize(colors=16)
    palette.save(os.path.join(folder, "palette.png"), transparency=3)
    grey16 = Image.new("I;16", (11, 7))
    grey16.putdata([(x * 5003 + y * 977) % 65536 for y in range(7) for x in range(11)])
    grey16.save(os.path.join(folder, "grey16.png"))
    with open(os.path.join(folder, "interlaced.png"), "wb") as f:
        f.write(interlaced_png(sample_rgba(21, 19)))
    for name in ("rgba", "grey", "palette", "interlaced"):
        write_raw(os.path.join(folder, name + ".rgba"), Image.open(os.path.join(folder, name + ".png")))
    # 16-bit samples: their high byte.
    reopened = Image.open(os.path.join(folder, "grey16.png"))
    values = [v >> 8 for v in reopened.getdata()]
    grey8 = Image.new("L", reopened.size)
    grey8.putdata(values)
    write_raw(os.path.join(folder, "grey16.rgba"), grey8)


def jpegs(folder):
    image = sample_rgba(40, 24).convert("RGB")
    image.save(os.path.join(folder, "baseline.jpg"), quality=80)
    image.save(os.path.join(folder, "progressive.jpg"), quality=80, progressive=True)
    for name in ("baseline", "progressive"):
        write_raw(os.path.join(folder, name + ".rgba"), Image.open(os.path.join(folder, name + ".jpg")))


def decode(source, target):
    image = Image.open(source)
    image.load()
    write_raw(target, image)
    print(image.format, image.mode, image.width, image.height)


def qtables(source):
    image = Image.open(source)
    print(json.dumps({str(k): list(v) for k, v in sorted(image.quantization.items())}))


def ppm(source, target):
    with open(source, "rb") as f:
        width, height = struct.unpack("<II", f.read(8))
        image = Image.frombytes("RGBA", (width, height), f.read())
    image.convert("RGB").save(target, "PPM")


def hsb(values):
    for value in values:
        r, g, b = (int(part) / 255.0 for part in value.split(","))
        h, s, v = colorsys.rgb_to_hsv(r, g, b)
        print("%.6f %.6f %.6f" % (h * 360.0, s, v))


def screen(display, target):
    write_raw(target, ImageGrab.grab(xdisplay=display))


class X11:
    def __init__(self, display):
        self.lib = ctypes.CDLL("libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XDefaultRootWindow.restype = ctypes.c_ulong
        self.lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.lib.XCreateGC.restype = ctypes.c_void_p
        self.lib.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]
        self.lib.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
        self.lib.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int,
                                            ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
        self.lib.XCopyArea.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p,
                                       ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint, ctypes.c_int,
                                       ctypes.c_int]
        self.lib.XDrawPoint.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int,
                                        ctypes.c_int]
        self.lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.display = self.lib.XOpenDisplay(display.encode())
        if not self.display:
            raise SystemExit("cannot open display " + display)
        self.root = self.lib.XDefaultRootWindow(self.display)
        self.gc = self.lib.XCreateGC(self.display, self.root, 0, None)

    def fill(self, color, x, y, w, h):
        self.lib.XSetForeground(self.display, self.gc, color)
        self.lib.XFillRectangle(self.display, self.root, self.gc, x, y, w, h)

    def point(self, color, x, y):
        self.lib.XSetForeground(self.display, self.gc, color)
        self.lib.XDrawPoint(self.display, self.root, self.gc, x, y)

    def copy(self, x, y, w, h, dx, dy):
        self.lib.XCopyArea(self.display, self.root, self.root, self.gc, x, y, w, h, dx, dy)

    def close(self):
        self.lib.XSync(self.display, 0)
        self.lib.XCloseDisplay(self.display)


def draw(display, step):
    x = X11(display)
    step = int(step)
    if step == 0:
        # Large areas of one colour (sent as fills) and a noisy patch (sent raw).
        x.fill(0x204080, 0, 0, 320, 240)
        x.fill(0xF0C010, 20, 30, 120, 60)
        x.fill(0x10E040, 200, 100, 90, 110)
        for py in range(150, 200):
            for px in range(30, 110):
                x.point((px * 2654435761 + py * 40503) & 0xFFFFFF, px, py)
    elif step == 1:
        x.copy(20, 30, 120, 60, 150, 10)
        x.fill(0xC02060, 60, 120, 40, 20)
        for py in range(205, 235):
            for px in range(150, 310):
                x.point((px * 40503 + py * 2654435761) & 0xFFFFFF, px, py)
    x.close()


def main():
    command, arguments = sys.argv[1], sys.argv[2:]
    if command == "hsb":
        hsb(arguments)
        return
    {"pngs": pngs, "jpegs": jpegs, "decode": decode, "qtables": qtables, "ppm": ppm, "screen": screen,
     "draw": draw}[command](*arguments)


if __name__ == "__main__":
    main()
