#!/usr/bin/env python3
"""Drives a drawn window as a person would, from outside the process.

Finds the window of a process by its title through the accessibility bus
(AT-SPI, the client apart from the product), then runs the steps given:
  click:ID        clicks the middle of the control named ID (its accessible
                  description) with the X pointer (xdotool)
  type:ID:TEXT    clicks the control, then types the text with X key events
  key:NAME        presses a key (an xdotool key name) in the window
  read:ID         prints "read ID=<text>" (a label's or entry's text, a
                  check box's "checked"/"unchecked")
  check           checks the layout: no control outside its window and no two
                  sibling controls overlapping; prints "layout ok" or the faults
  shot:PATH       writes the window's pixels as PNG and prints their shade
                  (light or dark) and whether red text is among them
  ink:ID          prints "ink ID=N shade=S": how many of the control's pixels
                  stand out from its own background (an icon's or a text's
                  strokes), and that background's grey (0 to 255)
  wait:ID         waits until a control named ID is shown
  scroll:ID:N     turns the X pointer's wheel N notches over the control named
                  ID (down for a positive N, up for a negative one)
  selected:ID     prints "selected ID=yes" or "=no": whether the list row that
                  holds the control named ID is selected
  texts:PREFIX    prints "texts PREFIX=A|B|...": the texts of every control
                  whose name starts with PREFIX that the window holds, from the
                  top down
  close           closes the window as its close box does (the window
                  manager's request to delete it) and waits until it is gone
  dump            prints every element of the window (role, name, description,
                  extents in the window)
Between steps it waits for the window to settle. Each wait has a deadline; a
step that cannot be done prints "failed: ..." and ends the run with status 1.
"""

import os
import re
import subprocess
import sys
import time

import pyatspi

DEADLINE = 20.0


def fail(message):
    print("failed: " + message, flush=True)
    sys.exit(1)


def wait_for(condition, what):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    fail("no " + what)


def walk(node, depth=0):
    if depth > 40 or node is None:
        return
    yield node
    for index in range(node.childCount):
        try:
            child = node.getChildAtIndex(index)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def find_window(pid, title):
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        try:
            if app is None or app.get_process_id() != pid:
                continue
        except Exception:
            continue
        # Of the windows with the title, the newest: an alert over a window
        # may bear that window's title.
        found = None
        for w in range(app.childCount):
            window = app.getChildAtIndex(w)
            if window is not None and window.name == title:
                found = window
        if found is not None:
            return found
    return None


def by_id(window, ident):
    for node in walk(window):
        try:
            if node.description == ident:
                return node
        except Exception:
            continue
    return None


def described(node, prefix):
    try:
        return node.description.startswith(prefix)
    except Exception:
        return False


def extents(node):
    box = node.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
    return box.x, box.y, box.width, box.height


def text_of(node):
    role = node.getRole()
    if role in (pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_RADIO_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON):
        return "checked" if node.getState().contains(pyatspi.STATE_CHECKED) else "unchecked"
    try:
        text = node.queryText()
        return text.getText(0, text.characterCount)
    except Exception:
        return node.name


def x_window(title):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + re.escape(title) + "$"],
                               capture_output=True, text=True)
        ids = found.stdout.split()
        if ids:
            return ids[-1]
        time.sleep(0.05)
    fail("X window " + title)


def click(title, node):
    x, y, w, h = extents(node)
    wid = x_window(title)
    subprocess.run(["xdotool", "windowfocus", "--sync", wid], check=False)
    subprocess.run(["xdotool", "mousemove", "--window", wid, str(x + w // 2), str(y + h // 2), "click", "1"],
                   check=True)


def scroll(title, node, notches):
    x, y, w, h = extents(node)
    wid = x_window(title)
    subprocess.run(["xdotool", "mousemove", "--window", wid, str(x + w // 2), str(y + h // 2)], check=True)
    button = "5" if notches > 0 else "4"
    subprocess.run(["xdotool", "click", "--repeat", str(abs(notches)), "--delay", "30", button], check=True)


def controls(window):
    result = []
    for node in walk(window):
        if node is window:
            continue
        try:
            if not node.description:
                continue
            result.append(node)
        except Exception:
            continue
    return result


def check_layout(window):
    faults = []
    wx, wy, ww, wh = extents(window)
    nodes = controls(window)
    boxes = {}
    for node in nodes:
        x, y, w, h = extents(node)
        boxes[node.description] = (x, y, w, h)
        if x < wx or y < wy or x + w > wx + ww or y + h > wy + wh:
            faults.append("%s outside its window" % node.description)
    for a in range(len(nodes)):
        for b in range(a + 1, len(nodes)):
            first, second = nodes[a], nodes[b]
            if first.parent != second.parent:
                continue
            ax, ay, aw, ah = boxes[first.description]
            bx, by, bw, bh = boxes[second.description]
            if ax < bx + bw and bx < ax + aw and ay < by + bh and by < ay + ah:
                faults.append("%s overlaps %s" % (first.description, second.description))
    print("layout ok" if not faults else "layout faults: " + "; ".join(faults), flush=True)


def shot(title, path):
    from PIL import ImageGrab
    wid = x_window(title)
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True).stdout
    values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
    x, y, w, h = (int(values[key]) for key in ("X", "Y", "WIDTH", "HEIGHT"))
    image = ImageGrab.grab(bbox=(x, y, x + w, y + h), xdisplay=os.environ["DISPLAY"])
    image.save(path)
    grey = image.convert("L")
    mean = sum(grey.getdata()) // max(1, w * h)
    reds = sum(1 for r, g, b in image.convert("RGB").getdata() if r > 150 and g < 90 and b < 90)
    print("shot %dx%d shade %s%s" % (w, h, "dark" if mean < 128 else "light", " red" if reds else ""), flush=True)


def ink(title, node):
    from PIL import ImageGrab
    wid = x_window(title)
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True).stdout
    values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
    x, y, w, h = extents(node)
    left, top = int(values["X"]) + x, int(values["Y"]) + y
    # The control's inside, without its frame's edge.
    image = ImageGrab.grab(bbox=(left + 3, top + 3, left + max(4, w - 3), top + max(4, h - 3)),
                           xdisplay=os.environ["DISPLAY"]).convert("L")
    shades = sorted(image.getdata())
    background = shades[len(shades) // 2]
    return sum(1 for shade in shades if abs(shade - background) > 80), background


def close(title):
    from Xlib import X, display, error, protocol

    def shown():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + re.escape(title) + "$"],
                               capture_output=True, text=True)
        return found.stdout.split()

    def request(wid):
        screen = display.Display(os.environ["DISPLAY"])
        try:
            window = screen.create_resource_object("window", int(wid))
            protocols = screen.intern_atom("WM_PROTOCOLS")
            delete = screen.intern_atom("WM_DELETE_WINDOW")
            event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                                 data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            window.send_event(event, event_mask=X.NoEventMask)
            screen.sync()
        except error.XError:
            pass
        finally:
            screen.close()

    # Closed once it is no longer shown: what lay under it can be clicked. A
    # request that reaches the application while it is still busy with the
    # window (a sheet of the same title just gone) may be passed over, as a
    # person's click on a close box may: the newest window of the title is
    # asked again until none is shown.
    wid = x_window(title)
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        request(wid)
        again = min(end, time.monotonic() + 2.0)
        while time.monotonic() < again:
            ids = shown()
            if wid not in ids:
                return
            time.sleep(0.05)
        wid = ids[-1]
    fail("closing of " + title)


def main():
    pid = int(sys.argv[1])
    title = sys.argv[2]
    window = wait_for(lambda: find_window(pid, title), "window " + title)
    for step in sys.argv[3:]:
        kind, _, rest = step.partition(":")
        if kind == "click":
            click(title, wait_for(lambda: by_id(window, rest), "control " + rest))
        elif kind == "type":
            ident, _, text = rest.partition(":")
            click(title, wait_for(lambda: by_id(window, ident), "control " + ident))
            subprocess.run(["xdotool", "type", "--delay", "30", text], check=True)
        elif kind == "key":
            subprocess.run(["xdotool", "key", rest], check=True)
        elif kind == "read":
            print("read %s=%s" % (rest, text_of(wait_for(lambda: by_id(window, rest), "control " + rest))), flush=True)
        elif kind == "ink":
            node = wait_for(lambda: by_id(window, rest), "control " + rest)
            print("ink %s=%d shade=%d" % ((rest,) + ink(title, node)), flush=True)
        elif kind == "wait":
            wait_for(lambda: by_id(window, rest), "control " + rest)
        elif kind == "scroll":
            ident, _, notches = rest.partition(":")
            scroll(title, wait_for(lambda: by_id(window, ident), "control " + ident), int(notches))
        elif kind == "selected":
            node = wait_for(lambda: by_id(window, rest), "control " + rest)
            while node is not None and node.getRole() != pyatspi.ROLE_LIST_ITEM:
                node = node.parent
            if node is None:
                fail("no list row holds " + rest)
            chosen = node.getState().contains(pyatspi.STATE_SELECTED)
            print("selected %s=%s" % (rest, "yes" if chosen else "no"), flush=True)
        elif kind == "texts":
            named = [node for node in walk(window) if described(node, rest)]
            named.sort(key=lambda node: extents(node)[1])
            print("texts %s=%s" % (rest, "|".join(text_of(node) for node in named)), flush=True)
        elif kind == "dump":
            for node in walk(window):
                try:
                    box = extents(node)
                except Exception:
                    box = None
                print("node %s name=%r description=%r extents=%r" % (node.getRoleName(), node.name, node.description,
                                                                      box), flush=True)
        elif kind == "close":
            close(title)
        elif kind == "check":
            check_layout(window)
        elif kind == "shot":
            shot(title, rest)
        else:
            fail("unknown step " + step)
    print("done", flush=True)


if __name__ == "__main__":
    main()
