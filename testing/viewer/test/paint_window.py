#!/usr/bin/python3
"""A window of one colour that repaints on command, to time what a viewer sees.

  paint_window.py COMMANDS X Y WIDTH HEIGHT

Maps a window without decorations at X, Y, opens the named pipe COMMANDS and
writes "ready". Each line read from the pipe is a colour RRGGBB (hexadecimal):
the window takes it as its background and is cleared with it, and once the
server has drawn it (a round trip) the line "painted RRGGBB SECONDS" follows,
SECONDS the monotonic clock at that moment.
"""
import os
import sys
import time

from Xlib import X, display

commands = sys.argv[1]
x, y, width, height = (int(v) for v in sys.argv[2:6])
d = display.Display()
screen = d.screen()
window = screen.root.create_window(x, y, width, height, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
    override_redirect=True, background_pixel=screen.black_pixel, event_mask=X.StructureNotifyMask)
window.map()
while d.next_event().type != X.MapNotify:
    pass
d.sync()
# Read and write: the open never waits for a writer, and the pipe never ends
# between the test's writes.
pipe = os.open(commands, os.O_RDWR)
print("ready", flush=True)
pending = b""
while True:
    chunk = os.read(pipe, 4096)
    if not chunk:
        break
    pending += chunk
    while b"\n" in pending:
        line, pending = pending.split(b"\n", 1)
        colour = line.decode().strip()
        if not colour:
            continue
        if colour == "quit":
            sys.exit(0)
        window.change_attributes(background_pixel=int(colour, 16))
        window.clear_area(0, 0, width, height)
        d.sync()
        print("painted %s %.6f" % (colour, time.monotonic()), flush=True)
