"""Icon files for the icon reader's tests, made with icnsutils' png2icns from
PNG images that python3-PIL draws; the elements of two of them are put in a
chosen order. Usage: make-icon-fixtures.py FOLDER

FOLDER/all.icns      png2icns of 32, 128, 256, 512 and 1024 pixel images
FOLDER/ordered.icns  the icons 1024, 512, 256, 128, 64 and 32 pixels wide, in that order
                     (64 as a PNG element written here)
FOLDER/first16.icns  a 16 pixel icon first, then 256 and 32
FOLDER/p<N>.png      the source images, FOLDER/x/ what icns2png -x extracts from all.icns
"""
import os
import struct
import subprocess
import sys

from PIL import Image

folder = sys.argv[1]


def image(side):
    picture = Image.new('RGBA', (side, side))
    pixels = picture.load()
    for y in range(side):
        for x in range(side):
            alpha = 255 if (x + y) % 5 else 128
            pixels[x, y] = ((x * 255) // side, (y * 255) // side, (side * 7) % 256, alpha)
    path = os.path.join(folder, 'p%d.png' % side)
    picture.save(path)
    return path


def elements(path):
    data = open(path, 'rb').read()
    assert data[:4] == b'icns'
    found = {}
    at = 8
    while at < len(data):
        kind, size = struct.unpack('>4sI', data[at:at + 8])
        found[kind.decode()] = data[at:at + size]
        at += size
    return found


def write(path, parts):
    body = b''.join(parts)
    open(path, 'wb').write(b'icns' + struct.pack('>I', 8 + len(body)) + body)


sources = {side: image(side) for side in (16, 32, 64, 128, 256, 512, 1024)}
subprocess.check_call(['png2icns', os.path.join(folder, 'all.icns')] + [sources[s] for s in (32, 128, 256, 512, 1024)],
                      stdout=subprocess.DEVNULL)
subprocess.check_call(['png2icns', os.path.join(folder, 'small.icns'), sources[16]], stdout=subprocess.DEVNULL)
big = elements(os.path.join(folder, 'all.icns'))
small = elements(os.path.join(folder, 'small.icns'))
png64 = open(sources[64], 'rb').read()
ic12 = b'ic12' + struct.pack('>I', 8 + len(png64)) + png64
write(os.path.join(folder, 'ordered.icns'),
      [big['ic10'], big['ic09'], big['ic08'], big['it32'], big['t8mk'], ic12, big['il32'], big['l8mk']])
write(os.path.join(folder, 'first16.icns'), [small['is32'], small['s8mk'], big['ic08'], big['il32'], big['l8mk']])
os.makedirs(os.path.join(folder, 'x'), exist_ok=True)
subprocess.check_call(['icns2png', '-x', '-o', os.path.join(folder, 'x'), os.path.join(folder, 'all.icns')],
                      stdout=subprocess.DEVNULL)
