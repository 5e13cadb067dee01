#!/usr/bin/python3
"""A window that records the pointer and key events that reach it.

  input_recorder.py OUTPUT X Y WIDTH HEIGHT

Writes "ready" once the window is mapped and has the focus, then one line an
event: "press B X Y", "release B X Y", "motion X Y" (root coordinates) and
"key KEYSYM" (hexadecimal, as the keymap gives it with the state's Shift).
"""
import sys

from Xlib import X, display

out = open(sys.argv[1], "w", buffering=1)
x, y, width, height = (int(v) for v in sys.argv[2:6])
d = display.Display()
screen = d.screen()
window = screen.root.create_window(x, y, width, height, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
    override_redirect=True, background_pixel=screen.white_pixel,
    event_mask=X.ButtonPressMask | X.ButtonReleaseMask | X.PointerMotionMask | X.KeyPressMask | X.StructureNotifyMask)
window.map()
while True:
    event = d.next_event()
    if event.type == X.MapNotify:
        break
window.set_input_focus(X.RevertToParent, X.CurrentTime)
d.sync()
out.write("ready\n")
while True:
    event = d.next_event()
    if event.type == X.ButtonPress:
        out.write("press %d %d %d\n" % (event.detail, event.root_x, event.root_y))
    elif event.type == X.ButtonRelease:
        out.write("release %d %d %d\n" % (event.detail, event.root_x, event.root_y))
    elif event.type == X.MotionNotify:
        out.write("motion %d %d\n" % (event.root_x, event.root_y))
    elif event.type == X.MappingNotify:
        d.refresh_keyboard_mapping(event)
    elif event.type == X.KeyPress:
        index = 1 if event.state & X.ShiftMask else 0
        keysym = d.keycode_to_keysym(event.detail, index)
        if keysym == 0 and index:
            keysym = d.keycode_to_keysym(event.detail, 0)
        out.write("key %x\n" % keysym)
