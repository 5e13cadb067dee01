#!/usr/bin/python3
"""A second X client of the cursor tests, on DISPLAY.

  cursor_client.py window OUTPUT X Y WIDTH HEIGHT [inverted]
      maps a window whose cursor is made from a 16 x 16 pixmap and mask
      (source bit where (x + y) % 3 == 0, mask bit where x < 12 and y < 14),
      red on blue, hotspot (5, 7); writes "ready" and waits to be stopped;
      with "inverted" after the size the source bits are inverted
  cursor_client.py move X Y [X Y ...]
      moves the pointer by XTest to each point in turn
  cursor_client.py warp X Y
      warps the pointer there (no input device moves)
  cursor_client.py bell COUNT
      rings the bell COUNT times
"""
import sys

from Xlib import X, display
from Xlib.ext import xtest

SIZE = 16


def source_bit(x, y):
    return (x + y) % 3 == 0


def mask_bit(x, y):
    return x < 12 and y < 14


def bitmap(d, window, bit):
    pixmap = window.create_pixmap(SIZE, SIZE, 1)
    gc = pixmap.create_gc(foreground=0, background=0)
    pixmap.fill_rectangle(gc, 0, 0, SIZE, SIZE)
    gc.change(foreground=1)
    points = [(x, y) for y in range(SIZE) for x in range(SIZE) if bit(x, y)]
    if points:
        pixmap.poly_point(gc, X.CoordModeOrigin, points)
    return pixmap


def window(arguments):
    out = open(arguments[0], "w", buffering=1)
    x, y, width, height = (int(v) for v in arguments[1:5])
    d = display.Display()
    screen = d.screen()
    win = screen.root.create_window(x, y, width, height, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
        override_redirect=True, background_pixel=screen.white_pixel, event_mask=X.StructureNotifyMask)
    inverted = len(arguments) > 5 and arguments[5] == "inverted"
    source = bitmap(d, win, (lambda x, y: not source_bit(x, y)) if inverted else source_bit)
    mask = bitmap(d, win, mask_bit)
    cursor = source.create_cursor(mask, (0xFFFF, 0, 0), (0, 0, 0xFFFF), 5, 7)
    win.change_attributes(cursor=cursor)
    win.map()
    while True:
        event = d.next_event()
        if event.type == X.MapNotify:
            break
    d.sync()
    out.write("ready\n")
    while True:
        d.next_event()


def move(arguments):
    d = display.Display()
    values = [int(v) for v in arguments]
    for index in range(0, len(values) - 1, 2):
        xtest.fake_input(d, X.MotionNotify, x=values[index], y=values[index + 1])
        d.sync()


def warp(arguments):
    d = display.Display()
    d.screen().root.warp_pointer(int(arguments[0]), int(arguments[1]))
    d.sync()


def bell(arguments):
    d = display.Display()
    for _ in range(int(arguments[0])):
        d.bell()
        d.sync()


if __name__ == "__main__":
    {"window": window, "move": move, "warp": warp, "bell": bell}[sys.argv[1]](sys.argv[2:])
