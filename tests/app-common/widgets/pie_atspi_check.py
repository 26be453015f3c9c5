#!/usr/bin/python3
"""Reads the pie chart of the accessibility probe through AT-SPI.

Run inside a D-Bus session (dbus-run-session) with DISPLAY set: starts the
probe given as the first argument with accessibility always on, finds its
sliders, checks their names and values, performs "increase" on the second
slice and sets the third's value, and checks that the probe reports each
resize.  Prints one line per check and ends with status 0 when all hold.
"""
import os
import select
import subprocess
import sys
import time

import pyatspi

DEADLINE = 30.0


def fail(message):
    print("FAIL " + message, flush=True)
    sys.exit(1)


def read_line(probe, wanted):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        ready, _, _ = select.select([probe.stdout], [], [], 0.5)
        if ready:
            line = probe.stdout.readline()
            if not line:
                fail("the probe ended before printing " + wanted)
            if line.strip() == wanted:
                return
    fail("the probe never printed " + wanted)


def find_sliders():
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is None:
                continue
            found = pyatspi.findAllDescendants(app, lambda a: a is not None and a.getRole() == pyatspi.ROLE_SLIDER)
            if len(found) == 3:
                return found
        time.sleep(0.2)
    fail("no application with three sliders on the accessibility bus")


def main():
    env = dict(os.environ)
    env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
    env["QT_ACCESSIBILITY"] = "1"
    env["QT_QPA_PLATFORM"] = "xcb"
    # The accessibility libraries keep buffers to the end of the process.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    probe = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    try:
        read_line(probe, "ready")
        sliders = find_sliders()
        names = [s.name for s in sliders]
        print("names " + ",".join(names), flush=True)
        if names != ["Disk 0", "Disk 1", "Disk 2"]:
            fail("the sliders are not named by their labels")
        values = [round(s.queryValue().currentValue, 3) for s in sliders]
        print("values " + ",".join(str(v) for v in values), flush=True)
        if values != [20.0, 30.0, 10.0]:
            fail("the values are not the sizes in percent")
        limits = (round(sliders[1].queryValue().minimumValue, 3), round(sliders[1].queryValue().maximumValue, 3))
        if limits != (10.0, 60.0):
            fail("the limits are %s" % (limits,))

        action = sliders[1].queryAction()
        increase = [i for i in range(action.nActions) if "increase" in action.getName(i).lower()]
        if not increase:
            fail("no increase action among " + ",".join(action.getName(i) for i in range(action.nActions)))
        action.doAction(increase[0])
        read_line(probe, "resize 1 0.3500")
        print("increased", flush=True)

        sliders[2].queryValue().currentValue = 40.0
        read_line(probe, "resize 2 0.4000")
        print("set", flush=True)
    finally:
        probe.stdin.close()
        try:
            probe.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            probe.kill()
    print("OK", flush=True)


main()
