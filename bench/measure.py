"""What the benchmarks read of a process and how they print it: CPU time in
nanoseconds from every thread's schedstat, memory from smaps_rollup, medians
with their ranges. Importing it also points the program tests' harness at the
default build (ORVANE, DESKSIM_BLUEZ and SUPPORT may be set to others)."""

import glob
import os
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "default")
os.environ.setdefault("ORVANE", os.path.join(BUILD, "app", "orvane"))
os.environ.setdefault("DESKSIM_BLUEZ", os.path.join(BUILD, "tools", "desksim", "desksim-bluez"))
os.environ.setdefault("SUPPORT", os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "program"))


def cpu_ns(*pids):
    """CPU time of every live thread of the processes, in nanoseconds."""
    total = 0
    for pid in pids:
        for task in glob.glob("/proc/%d/task/*/schedstat" % pid):
            try:
                with open(task) as f:
                    total += int(f.read().split()[0])
            except OSError:
                pass  # a thread that ended just now
    return total


def memory_mb(pid):
    """(resident, proportional, private) memory of the process in MB."""
    fields = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                fields[parts[0][:-1]] = int(parts[1])
    private = fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)
    return fields.get("Rss", 0) / 1024, fields.get("Pss", 0) / 1024, private / 1024


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def summary(values, unit, digits=1):
    """"median X unit (range A–B, n=N)", leaving out values that are not numbers."""
    values = sorted(v for v in values if v == v)
    if not values:
        return "-"
    form = "%%.%df" % digits
    return ("median " + form + " %s (range " + form + "–" + form + ", n=%d)") % (
        statistics.median(values), unit, values[0], values[-1], len(values))
