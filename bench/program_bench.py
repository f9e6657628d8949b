#!/usr/bin/python3
"""How orvane starts and idles, with the simulated desk (run by hand, not by ctest):

- start to tray item registered: from starting the process until a
  StatusNotifierWatcher on the session bus has its item, median of 10 starts;
- resident memory after 60 s idle with the desk connected;
- CPU time over those 60 s, as a share of one core;
- both again with the HTTP interface and the HomeKit bridge switched on (after one
  request to the interface, so that its thread runs).

Usage (after building the default preset):
    bench/program_bench.py [--idle SECONDS]
"""
import glob
import os
import signal
import statistics
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.join(ROOT, "build", "default")
os.environ.setdefault("ORVANE", os.path.join(BUILD, "app", "orvane"))
os.environ.setdefault("DESKSIM_BLUEZ", os.path.join(BUILD, "tools", "desksim", "desksim-bluez"))
os.environ.setdefault("SUPPORT", os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "program"))

from harness import Desktop, wait_until  # noqa: E402

STARTS = 10
HTTP_PORT = 51423  # the interface's fixed port


def cpu_seconds(pid):
    """CPU time of the process's threads, in nanoseconds' precision (schedstat)."""
    total = 0
    for task in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(task) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended just now
    return total / 1e9


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def registrations(desktop):
    """When the watcher saw each item register."""
    return [when for when, text in list(desktop.watcher.lines) if "] registered " in text]


def main():
    idle = 60
    if "--idle" in sys.argv:
        idle = float(sys.argv[sys.argv.index("--idle") + 1])
    with Desktop() as desktop:
        desktop.with_session_bus().with_system_bus().with_fake_bluez().with_tray()
        desktop.remember_desk()

        starts = []
        for i in range(STARTS):
            before = len(registrations(desktop))
            orvane = desktop.start_orvane("orvane %d" % (i + 1))
            wait_until(lambda: len(registrations(desktop)) > before, 30, "the tray item")
            starts.append(registrations(desktop)[before] - orvane.started)
            orvane.wait_line(r"connect: success", 30)
            orvane.signal(signal.SIGTERM)
            orvane.wait_exit(30)

        plain = idle_figures(desktop.start_orvane("orvane idle"), idle)

        desktop.remember_desk(httpServerEnabled=True, homeKitEnabled=True)
        orvane = desktop.start_orvane("orvane idle with HTTP and HomeKit")
        orvane.wait_line(r"^\[HomeKitBridge\] running$", 30)
        wait_until(lambda: http_ready(), 30, "the HTTP interface")
        remote = idle_figures(orvane, idle)

    print("start to tray item registered: median %.0f ms (min %.0f, max %.0f, %d starts)" % (
        statistics.median(starts) * 1000, min(starts) * 1000, max(starts) * 1000, len(starts)))
    for label, (wall, cpu, rss) in (("connected", plain),
                                    ("connected, HTTP and HomeKit on", remote)):
        print("idle %.0f s, %s: resident memory %.1f MB, CPU %.3f %% of one core (%.3f s)" % (
            wall, label, rss, 100 * cpu / wall, cpu))


def http_ready():
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/v1/ready" % HTTP_PORT, timeout=2) as r:
            return r.status == 200
    except OSError:
        return False


def idle_figures(orvane, idle):
    """(wall seconds, CPU seconds, resident MB) of a connected orvane left idle; stops it."""
    orvane.wait_line(r"connect: success", 30)
    time.sleep(1)
    cpu_before, wall_before = cpu_seconds(orvane.pid), time.monotonic()
    time.sleep(idle)
    cpu = cpu_seconds(orvane.pid) - cpu_before
    wall = time.monotonic() - wall_before
    rss = rss_mb(orvane.pid)
    orvane.signal(signal.SIGTERM)
    orvane.wait_exit(30)
    return wall, cpu, rss


if __name__ == "__main__":
    main()
