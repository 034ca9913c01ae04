#!/usr/bin/python3
# Reads an open window of an application over AT-SPI, as a screen reader
# does, and walks it with Tab as a keyboard user does. The window is the
# popover ("Tavro Endpoint") unless TAVRO_A11Y_WINDOW names another.
#   popover_a11y.py tree <application name>
#       prints every name of the window's accessible tree, one a line
#   popover_a11y.py roles <application name>
#       prints "role:name" of every node of the window's tree that has a name
#   popover_a11y.py tab <application name> <count>
#       presses Tab <count> times and prints the element that has the focus after each
#   popover_a11y.py controls <application name>
#       prints the elements of the window that Tab should reach
#   popover_a11y.py windows <application name>
#       prints "role:name" of the application's windows
import os
import subprocess
import sys
import time

import pyatspi

CONTROL_ROLES = {pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_CHECK_BOX,
                 pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_SPIN_BUTTON,
                 pyatspi.ROLE_PAGE_TAB}
# Figures that Tab reaches so that a screen reader reads them: focusable labels.
FIGURE_ROLES = {pyatspi.ROLE_LABEL, pyatspi.ROLE_STATIC}
WINDOW = os.environ.get("TAVRO_A11Y_WINDOW", "Tavro Endpoint")


def application(name, wait=15.0):
    end = time.time() + wait
    while time.time() < end:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is not None and app.name == name:
                return app
        time.sleep(0.2)
    sys.exit(f"no application {name!r} on the accessibility bus")


def popover(app, wait=15.0):
    end = time.time() + wait
    while time.time() < end:
        for window in app:
            if window is not None and window.name == WINDOW and \
                    window.getState().contains(pyatspi.STATE_SHOWING):
                return window
        time.sleep(0.2)
    sys.exit(f"{WINDOW!r} is not in the accessible tree: " + ", ".join(w.name for w in app if w is not None))


def walk(node):
    yield node
    for child in node:
        if child is not None:
            yield from walk(child)


def label(node):
    return f"{node.getRoleName()}:{node.name}"


def reachable(node):
    return node.getRole() in CONTROL_ROLES or node.getRole() in FIGURE_ROLES


def controls(window):
    out = []
    for node in walk(window):
        state = node.getState()
        if reachable(node) and state.contains(pyatspi.STATE_FOCUSABLE) and \
                state.contains(pyatspi.STATE_VISIBLE) and state.contains(pyatspi.STATE_ENABLED):
            out.append(label(node))
    return out


def focused(window):
    for node in walk(window):
        if node.getState().contains(pyatspi.STATE_FOCUSED) and reachable(node):
            return label(node)
    return "-"


def main():
    what, name = sys.argv[1], sys.argv[2]
    app = application(name)
    if what == "windows":
        for window in app:
            if window is not None:
                print(label(window))
        return
    window = popover(app)
    if what == "tree":
        for node in walk(window):
            if node.name:
                print(node.name)
            if node.getRole() == pyatspi.ROLE_LABEL:
                text = node.queryText() if "Text" in pyatspi.listInterfaces(node) else None
                if text is not None and text.characterCount:
                    print(text.getText(0, -1))
    elif what == "roles":
        for node in walk(window):
            if node.name:
                print(label(node))
    elif what == "controls":
        for c in controls(window):
            print(c)
    elif what == "tab":
        now = focused(window)
        for _ in range(int(sys.argv[3])):
            before = now
            subprocess.run(["xdotool", "key", "Tab"], check=True)
            # The focus moves to another control: wait for the bridge to say so (a busy machine is slow).
            end = time.time() + 5
            while time.time() < end:
                time.sleep(0.1)
                now = focused(window)
                if now != before:
                    break
            print(now)


if __name__ == "__main__":
    main()
