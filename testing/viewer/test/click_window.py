#!/usr/bin/python3
"""A window of one colour that takes another when it is clicked.

  click_window.py X Y WIDTH HEIGHT COLOUR CLICKED_COLOUR

Maps a window without decorations at X, Y in COLOUR (RRGGBB, hexadecimal) and
writes "ready"; the first button press in it paints it CLICKED_COLOUR, and
once the server has drawn that (a round trip) "clicked" follows.
"""
import sys

from Xlib import X, display

x, y, width, height = (int(v) for v in sys.argv[1:5])
colour, clicked = (int(v, 16) for v in sys.argv[5:7])
d = display.Display()
screen = d.screen()
window = screen.root.create_window(x, y, width, height, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
    override_redirect=True, background_pixel=colour, event_mask=X.StructureNotifyMask | X.ButtonPressMask)
window.map()
while d.next_event().type != X.MapNotify:
    pass
window.clear_area(0, 0, width, height)
d.sync()
print("ready", flush=True)
while True:
    event = d.next_event()
    if event.type == X.ButtonPress:
        window.change_attributes(background_pixel=clicked)
        window.clear_area(0, 0, width, height)
        d.sync()
        print("clicked", flush=True)
