#!/usr/bin/python3
"""The HTTP interface's benchmark; bench/http/run.sh runs it inside a network
namespace of its own (the interface's port is fixed). Not a test.

1. GET /v1/info, one connection per request ("Connection: close"), from wrk:
   the real orvane program and nginx (one worker, access log off, a static
   file of the same size) take turns, A, B, A, B, for --rounds rounds. For each
   run: requests per second, p99 latency, server CPU per request from
   /proc/PID/task/*/schedstat (nanoseconds), and the load generator's own CPU
   share (it must not be the bottleneck).
2. The same load on orvane with and without --idle connections open that never
   send a byte, in turns; its memory (resident, proportional, private) before
   the first of them, while they are open, and --settle seconds after the last
   have closed.

Medians and ranges of each figure, and the load average at the start and the end.
"""
import argparse
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from measure import cpu_ns, loadavg, memory_mb, summary as median_range  # noqa: E402
from harness import Desktop, wait_until  # noqa: E402

ORVANE_PORT = 51423  # the interface's fixed port
NGINX_PORT = 8080


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def get(url, timeout=2):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as reply:
            return reply.read()
    except OSError:
        return None


def seconds(text):
    value, unit = re.match(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(value) * {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}[unit]


class Server:
    def __init__(self, name, url, pids):
        self.name, self.url, self.pids = name, url, pids


def wrk(server, args, duration):
    """One wrk run against the server: a dict of its figures."""
    command = ["wrk", "-t", str(args.threads), "-c", str(args.clients), "-d", "%ds" % duration,
               "--latency", "-H", "Connection: close", server.url]
    cpu_before = cpu_ns(*server.pids)
    started = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True)
    out, _ = process.communicate()
    wall = time.monotonic() - started
    cpu = cpu_ns(*server.pids) - cpu_before
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    errors = re.search(r"Socket errors: (.*)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {
        "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
        "p99_ms": seconds(p99.group(1)) * 1000 if p99 else float("nan"),
        "cpu_us": cpu / max(requests, 1) / 1000,
        "errors": (errors.group(1) if errors else "") +
                  (" non-2xx %s" % non2xx.group(1) if non2xx else ""),
        "wall": wall,
    }


def run_wrk(server, args, duration):
    """wrk as a child whose own CPU is read from its resource usage."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    figures = wrk(server, args, duration)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    used = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    figures["wrk_share"] = used / (figures["wall"] * args.threads)
    return figures


def summary(label, values, unit, digits=1):
    return "%-26s %s" % (label, median_range(values, unit, digits))


def report(name, runs):
    print("  " + summary(name + " requests/s", [r["rps"] for r in runs], "/s", 0))
    print("  " + summary(name + " p99", [r["p99_ms"] for r in runs], "ms", 2))
    print("  " + summary(name + " CPU per request", [r["cpu_us"] for r in runs], "µs", 1))
    print("  " + summary(name + " wrk CPU share", [100 * r["wrk_share"] for r in runs], "%", 0))
    errors = [r["errors"] for r in runs if r["errors"]]
    if errors:
        print("  %s errors: %s" % (name, "; ".join(errors)))


def start_nginx(directory, body):
    www = os.path.join(directory, "www")
    os.makedirs(www)
    for path in (directory, www):
        os.chmod(path, 0o755)  # nginx's worker runs as an unprivileged user
    with open(os.path.join(www, "info"), "wb") as f:
        f.write(body)
    conf = os.path.join(directory, "nginx.conf")
    temp = "\n".join("  %s_temp_path %s/%s;" % (kind, directory, kind)
                     for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(conf, "w") as f:
        f.write("""daemon off;
worker_processes 1;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log;
events { worker_connections 4096; }
http {
  access_log off;
%(temp)s
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:%(port)d;
    location /v1/ { alias %(www)s/; default_type application/json; }
  }
}
""" % {"d": directory, "temp": temp, "port": NGINX_PORT, "www": www})
    process = subprocess.Popen(["nginx", "-p", directory, "-c", conf],
                               stdin=subprocess.DEVNULL)
    wait_until(lambda: get("http://127.0.0.1:%d/v1/info" % NGINX_PORT), 10, "nginx")
    with open("/proc/%d/task/%d/children" % (process.pid, process.pid)) as f:
        workers = [int(p) for p in f.read().split()]
    return process, [process.pid] + workers


def accept_queue(port):
    """The connections waiting in the accept queue of the listener on port (the
    rx_queue of a listening socket in /proc/net/tcp)."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(":%04X" % port) and fields[3] == "0A":
                return int(fields[4].split(":")[1], 16)
    return 0


def open_idle(count):
    """count connections that never send a byte, once the program has accepted
    them all (it keeps the newest up to its cap and closes the older ones).
    They are opened in steps no larger than the listen backlog: a connection
    the kernel completed while the backlog was full reaches the server only
    with its first byte, which these never send."""
    sockets = []
    while len(sockets) < count:
        for _ in range(min(500, count - len(sockets))):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.connect(("127.0.0.1", ORVANE_PORT))
            sockets.append(s)
        wait_until(lambda: accept_queue(ORVANE_PORT) == 0, 30, "the idle connections accepted")
    return sockets


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--duration", type=int, default=10, help="seconds per run")
    parser.add_argument("--idle-duration", type=int, default=5,
                        help="seconds per run of the idle scenario (under the 10 s limit)")
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--threads", type=int, default=4, help="wrk's threads")
    parser.add_argument("--idle", type=int, default=5000)
    parser.add_argument("--settle", type=int, default=30,
                        help="seconds after the idle connections closed")
    parser.add_argument("--log", help="keep the program's output here")
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print("machine: %d cores, load average %s (start)" % (os.cpu_count(), loadavg()))
    print("program: %s" % os.environ["ORVANE"])

    with Desktop() as desktop:
        desktop.with_session_bus().with_system_bus().with_fake_bluez()
        desktop.remember_desk(httpServerEnabled=True)
        log_path = args.log or os.path.join(desktop.dir, "orvane.log")
        log = open(log_path, "wb")
        orvane = subprocess.Popen([os.environ["ORVANE"]], env=desktop.env, stdout=log,
                                  stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        desktop.callback(Desktop._end, orvane)
        info_url = "http://127.0.0.1:%d/v1/info" % ORVANE_PORT

        def connected():
            body = get(info_url)
            return body if body and json.loads(body).get("connected") else None

        body = wait_until(connected, 60, "the program's interface with the desk connected")
        nginx_dir = tempfile.mkdtemp(prefix="orvane-http-bench-nginx.")
        desktop.callback(shutil.rmtree, nginx_dir, True)
        nginx, nginx_pids = start_nginx(nginx_dir, body)
        desktop.callback(Desktop._end, nginx)
        servers = [Server("orvane", info_url, [orvane.pid]),
                   Server("nginx", "http://127.0.0.1:%d/v1/info" % NGINX_PORT, nginx_pids)]
        print("body %d B; %d clients, %d wrk threads, %d s per run, %d rounds" % (
            len(body), args.clients, args.threads, args.duration, args.rounds))

        for server in servers:  # warm-up, not counted
            run_wrk(server, args, 2)
        runs = {s.name: [] for s in servers}
        for _ in range(args.rounds):
            for server in servers:
                runs[server.name].append(run_wrk(server, args, args.duration))
        print("\nGET /v1/info, one connection per request (load average %s)" % loadavg())
        for server in servers:
            report(server.name, runs[server.name])
        ratios = [o["rps"] / n["rps"] for o, n in zip(runs["orvane"], runs["nginx"])]
        print("  " + summary("orvane / nginx", [100 * r for r in ratios], "%", 0))

        # Idle connections: the working client with and without them.
        time.sleep(2)
        before = memory_mb(orvane.pid)
        plain, idle, during = [], [], []
        for _ in range(args.rounds):
            plain.append(run_wrk(servers[0], args, args.idle_duration))
            sockets = open_idle(args.idle)
            idle.append(run_wrk(servers[0], args, args.idle_duration))
            during.append(memory_mb(orvane.pid))
            for s in sockets:
                s.close()
            wait_until(lambda: descriptors(orvane.pid) < 200, 30, "the idle connections closed")
        time.sleep(args.settle)
        after = memory_mb(orvane.pid)
        print("\n%d idle connections, %d s per run (load average %s)" % (
            args.idle, args.idle_duration, loadavg()))
        report("without", plain)
        report("with idle", idle)
        ratio = statistics.median(r["rps"] for r in idle) / statistics.median(
            r["rps"] for r in plain)
        print("  throughput with them: %.0f %% of without" % (100 * ratio))
        print("  memory MB (resident / proportional / private):")
        print("    before            %.1f / %.1f / %.1f" % before)
        print("    with them (max)   %.1f / %.1f / %.1f" % tuple(
            max(d[i] for d in during) for i in range(3)))
        print("    %d s after close  %.1f / %.1f / %.1f" % ((args.settle,) + after))
        log.close()
        lines = sum(1 for _ in open(log_path, "rb"))
        print("\nprogram log: %d lines (%s)" % (lines, log_path if args.log else "discarded"))
        orvane.send_signal(signal.SIGTERM)
        orvane.wait(30)
    print("load average %s (end)" % loadavg())


if __name__ == "__main__":
    main()
