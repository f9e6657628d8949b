#!/usr/bin/python3
"""What orvane costs the machine it runs on, against a minimal Qt tray program
(bench/program/MinimalTray.cpp) on the same platform plugin, in one run (by hand,
not by ctest).

The desktop is private: its own session and system buses, the fake BlueZ desk,
Xvfb with the xcb platform and a StatusNotifierWatcher, so both programs put their
item into the watcher and export their menu over D-Bus. orvane writes its log to a
file, as it does when a user starts it from a launcher.

- idle: orvane connected to the desk and left alone, then the minimal tray program,
  interleaved (A, B, A, B, ...) for --rounds rounds: CPU over a --idle second
  window from /proc/PID/task/*/schedstat (nanoseconds), and resident, proportional
  (PSS) and private memory from /proc/PID/smaps_rollup at the window's end;
- moves: the desk moved between its presets (72 and 110 cm, about 1.6 s each)
  from the tray menu, --moves per round, with a menu reader on the session bus
  that fetches the layout again on every LayoutUpdated as a shell does: orvane's
  CPU per move and the dbusmenu signals per move. With --before PATH (another
  orvane build, e.g. main's), that build's moves are interleaved with this one's.

Medians and ranges (min–max) are printed, with the load average at the start and
the end.

Usage (after building the default preset):
    bench/program/program_bench.py [--rounds 3] [--idle 60] [--moves 4] [--before PATH]
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from measure import BUILD, cpu_ns, memory_mb, summary  # noqa: E402
import harness  # noqa: E402
from harness import Desktop, Process, wait_until  # noqa: E402

MINIMAL_TRAY = os.path.join(BUILD, "bench", "orvane_minimal_tray")
MENU_READER = os.path.join(HERE, "menu_reader.py")
# 24 cm/s and a report every 20 ms: a move between the presets takes about 1.6 s.
DESK_OPTIONS = harness.DESK + ",known,height=720,speed=240,report-ms=20"






class Program:
    """A program of the bench with its output going to a file."""

    def __init__(self, desktop, args, name):
        self.name = name
        self.log = os.path.join(desktop.dir, "%s.%d.log" % (name, time.monotonic_ns()))
        with open(self.log, "w") as out:
            self.popen = subprocess.Popen(args, env=desktop.env, stdout=out,
                                          stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.pid = self.popen.pid

    def lines(self):
        with open(self.log, errors="replace") as f:
            return f.read().splitlines()

    def wait_line(self, pattern, timeout=30, after=0):
        def found():
            if self.popen.poll() is not None:
                raise AssertionError("%s ended (status %s)\n%s" % (
                    self.name, self.popen.returncode, "\n".join(self.lines())))
            return any(re.search(pattern, line) for line in self.lines()[after:])

        try:
            wait_until(found, timeout, "%s to print /%s/" % (self.name, pattern), interval=0.05)
        except AssertionError as error:
            raise AssertionError("%s\n%s" % (error, "\n".join(self.lines()[-30:]))) from None

    def stop(self):
        if self.popen.poll() is None:
            self.popen.send_signal(signal.SIGTERM)
            try:
                self.popen.wait(30)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()


def item_of(desktop, pid, timeout=30):
    """The watcher's item (bus name, path) that belongs to the process pid."""
    watcher = desktop.session_bus.get_object("org.kde.StatusNotifierWatcher",
                                             "/StatusNotifierWatcher")
    bus = desktop.session_bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")

    def find():
        items = watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems",
                            dbus_interface=harness.PROPS)
        for item in items:
            name, path = str(item).split("/", 1)
            try:
                owner = bus.GetConnectionUnixProcessID(name, dbus_interface="org.freedesktop.DBus")
            except Exception:  # the item's owner just left
                continue
            if int(owner) == pid:
                return name, "/" + path
        return None

    return wait_until(find, timeout, "the tray item of pid %d" % pid, interval=0.1)


def tray_menu(desktop, pid):
    name, path = item_of(desktop, pid)
    item = desktop.session_bus.get_object(name, path)
    menu_path = item.Get("org.kde.StatusNotifierItem", "Menu", dbus_interface=harness.PROPS)
    return harness.TrayMenu(desktop.session_bus.get_object(name, menu_path)), name


def idle_run(desktop, args, name, ready, seconds):
    """(CPU share of one core in %, rss, pss, private) of one program left alone."""
    program = Program(desktop, args, name)
    try:
        item_of(desktop, program.pid)
        if ready:
            program.wait_line(ready)
        time.sleep(2)  # start-up work that trails the first signs of life
        cpu, wall = cpu_ns(program.pid), time.monotonic_ns()
        time.sleep(seconds)
        cpu, wall = cpu_ns(program.pid) - cpu, time.monotonic_ns() - wall
        rss, pss, private = memory_mb(program.pid)
    finally:
        program.stop()
        wait_until(lambda: not desktop.desk_connected(), 15, "the link down", interval=0.1)
    return 100 * cpu / wall, rss, pss, private


def moves_run(desktop, orvane, name, moves):
    """[(CPU ms, LayoutUpdated, ItemsPropertiesUpdated)] for each move of one orvane."""
    reader = Process([harness.PYTHON, MENU_READER], desktop.env, "menu reader")
    program = Program(desktop, [orvane], name)
    results = []
    try:
        reader.wait_line(r"\] ready")
        program.wait_line(r"connect: success")
        menu, sender = tray_menu(desktop, program.pid)
        wait_until(lambda: any(r.startswith("Current Height") for r in menu.rows()), 30,
                   "the connected list")
        time.sleep(1)
        for i in range(moves):
            preset = 2 if i % 2 == 0 else 1
            count = len(program.lines())
            heard = len(reader.output())
            cpu = cpu_ns(program.pid)
            menu.click("Go to...", "Preset %d" % preset)
            program.wait_line(r"captured preset %d = " % preset, 30, after=count)
            time.sleep(0.3)  # the last reports' work
            cpu = cpu_ns(program.pid) - cpu
            signals = reader.output()[heard:]
            results.append((cpu / 1e6,
                            sum(1 for s in signals if s.endswith("LayoutUpdated " + sender)),
                            sum(1 for s in signals if "ItemsPropertiesUpdated " + sender in s)))
            time.sleep(0.5)
    finally:
        program.stop()
        reader.stop()
        # The simulated BlueZ keeps the link a little after a disconnect; the next
        # program starts on a desk that is free.
        wait_until(lambda: not desktop.desk_connected(), 15, "the link down", interval=0.1)
    return results



def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--idle", type=float, default=60, help="idle window, seconds")
    parser.add_argument("--moves", type=int, default=4, help="moves per round and build")
    parser.add_argument("--before", help="another orvane build whose moves are compared")
    options = parser.parse_args()
    orvane = os.environ["ORVANE"]
    load_start = os.getloadavg()

    idle = {"orvane": [], "minimal tray": []}
    moves = {"this build": []}
    if options.before:
        moves["before"] = []
    with Desktop() as desktop:
        desktop.with_session_bus().with_system_bus().with_tray()
        desktop.bluez = desktop._service([harness.DESKSIM_BLUEZ, "--desk", DESK_OPTIONS],
                                         "desksim-bluez", r"ready:")
        desktop.remember_desk()
        for round_ in range(options.rounds):
            idle["orvane"].append(idle_run(desktop, [orvane], "orvane", r"connect: success",
                                           options.idle))
            idle["minimal tray"].append(idle_run(desktop, [MINIMAL_TRAY], "minimal-tray", None,
                                                 options.idle))
            if options.moves:
                moves["this build"] += moves_run(desktop, orvane, "orvane", options.moves)
                if options.before:
                    moves["before"] += moves_run(desktop, options.before, "orvane-before",
                                                 options.moves)
            print("round %d of %d done" % (round_ + 1, options.rounds), file=sys.stderr)
    load_end = os.getloadavg()

    print("load average at start %.2f %.2f %.2f, at end %.2f %.2f %.2f" % (*load_start,
                                                                           *load_end))
    print("idle %.0f s windows, %d rounds interleaved:" % (options.idle, options.rounds))
    for name, runs in idle.items():
        print("  %-12s CPU %s" % (name, summary([r[0] for r in runs], "% of a core", 4)))
        for index, label in ((1, "RSS"), (2, "PSS"), (3, "private")):
            print("  %-12s %-7s %s" % ("", label, summary([r[index] for r in runs], "MB")))
    for name, runs in moves.items():
        if not runs:
            continue
        print("moves, %s (%s):" % (name, options.before if name == "before" else orvane))
        print("  CPU per move              %s" % summary([r[0] for r in runs], "ms"))
        print("  LayoutUpdated per move    %s" % summary([r[1] for r in runs], "", 0))
        print("  ItemsPropertiesUpdated    %s" % summary([r[2] for r in runs], "", 0))


if __name__ == "__main__":
    main()
