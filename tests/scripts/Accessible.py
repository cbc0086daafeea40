#!/usr/bin/python3
"""What a window shows, read as a screen reader reads it (AT-SPI), for the scripts that
drive it with real X input. The program must run on the same session bus with Qt's
accessibility on (QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1).

  Accessible.py wait WINDOW REGEX SECONDS   waits until a widget of the window (its name
                                            or text) matches; prints what matched
  Accessible.py centre WINDOW ROLE REGEX    the screen point at the middle of the first
                                            widget of that role whose name matches: "X Y"
  Accessible.py dump WINDOW                 every widget's role and name, for a failure
"""
import re
import sys
import time

import pyatspi


def windows(title):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None:
            continue
        for i in range(app.childCount):
            child = app.getChildAtIndex(i)
            if child is not None and child.name == title:
                yield child


def widgets(node):
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from widgets(child)


def said(node):
    """The widget's name, and its text where it has one."""
    words = [node.name or ""]
    try:
        text = node.queryText()
        words.append(text.getText(0, -1))
    except NotImplementedError:
        pass
    return [w for w in words if w]


def first(title, test):
    for window in windows(title):
        for node in widgets(window):
            try:
                if test(node):
                    return node
            except Exception:  # a widget that went away meanwhile
                continue
    return None


def main(argv):
    command, title = argv[1], argv[2]
    if command == "wait":
        pattern, end = re.compile(argv[3], re.M), time.monotonic() + float(argv[4])
        while True:
            found = first(title, lambda n: any(pattern.search(w) for w in said(n)))
            if found is not None:
                print(" / ".join(said(found)))
                return 0
            if time.monotonic() > end:
                return 1
            time.sleep(0.2)
    if command == "centre":
        role, pattern = argv[3], re.compile(argv[4])
        found = first(title, lambda n: n.getRoleName() == role and pattern.search(n.name or ""))
        if found is None:
            return 1
        box = found.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        print(box.x + box.width // 2, box.y + box.height // 2)
        return 0
    if command == "dump":
        for window in windows(title):
            for node in widgets(window):
                print(node.getRoleName(), " / ".join(said(node)))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
