"""A local program that floods the HTTP interface with idle connections, against
orvane started the way desktop sessions start programs: with a soft limit of
1024 open descriptors and a higher hard one. The program raises its soft limit
at start, keeps its connections well below it, prints no storm of "accept
failed" lines, and still answers a client that sends its request.

The interface's port is fixed, so CTest runs this module in a network namespace
of its own (unshare -n) with only the loopback interface up."""
import errno
import json
import os
import re
import resource
import selectors
import socket
import time
import unittest

from harness import Desktop

LISTENING = r"^\[HTTPServer\] listening on 127\.0\.0\.1:51423$"
ADDRESS = ("127.0.0.1", 51423)
IDLE = 5000
SESSION_SOFT_LIMIT = 1024


def open_idle(count, timeout):
    """count connections that never send a byte, connected without blocking;
    the ones whose connection has not completed after timeout seconds stay
    pending (a listener that stops accepting leaves them so)."""
    selector = selectors.DefaultSelector()
    sockets = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sockets.append(s)
            s.setblocking(False)
            if s.connect_ex(ADDRESS) == errno.EINPROGRESS:
                selector.register(s, selectors.EVENT_WRITE)
        deadline = time.monotonic() + timeout
        while selector.get_map() and time.monotonic() < deadline:
            for key, _ in selector.select(deadline - time.monotonic()):
                selector.unregister(key.fileobj)
        return sockets, len(selector.get_map())
    finally:
        selector.close()


def get_info(timeout):
    """The status line of GET /v1/info, or the error that prevented it."""
    try:
        with socket.create_connection(ADDRESS, timeout=timeout) as s:
            s.sendall(b"GET /v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
        return reply.split(b"\r\n", 1)[0].decode("latin-1")
    except OSError as error:
        return repr(error)


def open_files_limits(pid):
    """(soft, hard) from the program's /proc/<pid>/limits."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no open files line in /proc/%d/limits" % pid)


class DescriptorFlood(unittest.TestCase):
    def test_a_flood_of_idle_connections_leaves_requests_answered(self):
        # This side holds the whole flood.
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        if hard < IDLE + 500:
            self.skipTest("a hard limit of %d descriptors cannot hold the flood" % hard)

        with Desktop() as desktop:
            desktop.with_session_bus()
            folder = os.path.join(desktop.env["XDG_CONFIG_HOME"], "Orvane")
            os.makedirs(folder)
            with open(os.path.join(folder, "defaults.json"), "w") as f:
                json.dump({"httpServerEnabled": True}, f)
            orvane = desktop.start_orvane(
                prefix=["prlimit", "--nofile=%d:%d" % (SESSION_SOFT_LIMIT, hard), "--"])
            orvane.wait_line(LISTENING)
            self.assertEqual(open_files_limits(orvane.pid), (hard, hard))

            idle, pending = open_idle(IDLE, 30)
            try:
                # The flood's connections are closed to make room, and the
                # program stays far from the limit it started with.
                descriptors = len(os.listdir("/proc/%d/fd" % orvane.pid))
                # A generous deadline for a loaded machine: without the cap the
                # answer took 26 s.
                started = time.monotonic()
                status = get_info(10)
                took = time.monotonic() - started
            finally:
                for s in idle:
                    s.close()
            transcript = "\n".join(orvane.output()[-50:])  # the flood's lines before it
            self.assertEqual(status, "HTTP/1.1 200 OK",
                             "after %.1f s, %d of the flood still connecting\n%s" %
                             (took, pending, transcript))
            self.assertLess(descriptors, SESSION_SOFT_LIMIT)
            self.assertLessEqual(len([line for line in orvane.output()
                                      if line.startswith("[HTTPServer] accept failed")]), 1)
            cap = min(512, hard // 4)
            full = [line for line in orvane.output()
                    if re.match(r"\[HTTPServer\] \d+ connections waiting: closing the oldest",
                                line)]
            self.assertEqual(full, ["[HTTPServer] %d connections waiting: closing the oldest "
                                    "to make room" % cap], transcript)


if __name__ == "__main__":
    unittest.main()
