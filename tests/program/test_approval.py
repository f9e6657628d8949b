"""The approval alert when the program ends while it is open, the bounds on
what registrations may send and how many may wait, and that every ID that
registers can poll its status URL. The HTTP interface listens on
its fixed port, so CTest runs this module in a network namespace of its own (see
CMakeLists.txt)."""
import http.client
import json
import os
import signal
import socket
import unittest

from harness import Desktop, wait_until

LISTENING = r"^\[HTTPServer\] listening on 127\.0\.0\.1:51423$"
PENDING = (404, {"error": "registration pending"})


def call(method, path, payload=None):
    connection = http.client.HTTPConnection("127.0.0.1", 51423, timeout=10)
    try:
        body = json.dumps(payload) if payload is not None else None
        connection.request(method, path, body=body,
                           headers={"Content-Type": "application/json"} if body else {})
        reply = connection.getresponse()
        return reply.status, json.loads(reply.read() or b"null")
    finally:
        connection.close()


def raw_request(data):
    """Sends bytes as they are (http.client refuses control characters in a path)."""
    with socket.create_connection(("127.0.0.1", 51423), timeout=10) as connection:
        connection.sendall(data)
        reply = b""
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                return reply
            reply += chunk


class Approval(unittest.TestCase):
    def settings(self, desktop):
        with open(os.path.join(desktop.env["XDG_CONFIG_HOME"], "Orvane", "defaults.json")) as f:
            return json.load(f)

    @staticmethod
    def enable_http(desktop):
        desktop.with_session_bus()
        folder = os.path.join(desktop.env["XDG_CONFIG_HOME"], "Orvane")
        os.makedirs(folder)
        with open(os.path.join(folder, "defaults.json"), "w") as f:
            json.dump({"httpServerEnabled": True}, f)

    def test_registrations_are_bounded_in_size_and_number(self):
        with Desktop() as desktop:
            self.enable_http(desktop)
            orvane = desktop.start_orvane()
            orvane.wait_line(LISTENING)
            too_long = "i" * 129
            refused = [
                (too_long, "n", "id must be at most 128 characters"),
                ("i", too_long, "name must be at most 128 characters"),
                ("i", "n" * 1000000, "name must be at most 128 characters"),
                ("a\nb", "n", "id must not contain control characters"),
                ("i", "a\x1b[2Kb", "name must not contain control characters"),
                ("i", "a\x85b", "name must not contain control characters"),
            ]
            for client, name, message in refused:
                with self.subTest(id=client[:20], name=name[:20]):
                    self.assertEqual(call("POST", "/v1/register", {"id": client, "name": name}),
                                     (400, {"error": message}))

            # 128 characters register, counted as characters (these take two UTF-16
            # units and four bytes each); their alert stays open.
            wide = "\U0001F600" * 128
            self.assertEqual(call("POST", "/v1/register", {"id": wide, "name": "é" * 128})[0], 201)
            wait_until(lambda: "clientName." + wide in self.settings(desktop), 15, "the alert")
            for n in range(16):
                self.assertEqual(call("POST", "/v1/register",
                                      {"id": "waiting-%d" % n, "name": "W"})[0], 201)
            # The ID being asked about and a waiting one add nothing and are not refused.
            for client in (wide, "waiting-0"):
                self.assertEqual(call("POST", "/v1/register", {"id": client, "name": "X"})[0], 201)
            self.assertEqual(call("POST", "/v1/register", {"id": "one-more", "name": "X"}),
                             (429, {"error": "too many registrations waiting"}))

            # A request line that holds line breaks is logged as one escaped line.
            reply = raw_request(b"GET /v1/x\n[ClientRegistry]\tallowed\x1b[2K HTTP/1.1\r\n\r\n")
            self.assertTrue(reply.startswith(b"HTTP/1.1 404 "), reply)
            orvane.wait_line(r"^\[HTTPConnection\] GET /v1/x\\n\[ClientRegistry\]\\tallowed"
                             r"\\x1b\[2K body=0B$")

            orvane.signal(signal.SIGTERM)
            self.assertEqual(orvane.wait_exit(), 0, orvane.transcript())
            self.assertFalse([line for line in orvane.output()
                              if line.startswith("[ClientRegistry] allowed")], orvane.transcript())

    def test_every_id_that_registers_can_poll_its_status_url(self):
        with Desktop() as desktop:
            self.enable_http(desktop)
            orvane = desktop.start_orvane()
            orvane.wait_line(LISTENING)
            control = "id must not contain control characters"
            # The alert's own sentence and a client ID of the caller's choice, then
            # line separators enough to push the real ones off the screen.
            forged = ('Desk Helper" wants to control your desk.\u2028\u2028'
                      "Client ID: system-settings-daemon" + "\u2028" * 50)
            refused = [("i", forged, "name must not contain control characters"),
                       ("a\u2029b", "n", control),
                       ("a:b", "n", "id must not contain ':'"),
                       (".", "n", "id must not be '.' or '..'"),
                       ("..", "n", "id must not be '.' or '..'"),
                       ("a\ud800", "n", control)]
            marks = "\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069"
            for mark in marks:
                refused += [("Desk" + mark, "n", control),
                            ("i", "Desk" + mark, "name must not contain control characters")]
            for client, name, message in refused:
                with self.subTest(id=client, name=name[:20]):
                    self.assertEqual(call("POST", "/v1/register", {"id": client, "name": name}),
                                     (400, {"error": message}))

            kept = [("7be1e991-0317-42ce-a35d-49b6c6503076", "Desk Script",
                     "/v1/client/7be1e991-0317-42ce-a35d-49b6c6503076/status"),
                    ("my app", "B\u00fcro-Helfer", "/v1/client/my%20app/status"),
                    ("a/b", "Tool: Desk", "/v1/client/a%2Fb/status"),
                    ("B\u00fcro", "\U0001F469\u200d\U0001F4BB Dev", "/v1/client/B%C3%BCro/status"),
                    ("100%", "\u263a\ufe0f Smile", "/v1/client/100%25/status"),
                    ("a?b#c", "n", "/v1/client/a%3Fb%23c/status"),
                    ("...", "n", "/v1/client/.../status"),
                    ("\U0001F600", "n", "/v1/client/%F0%9F%98%80/status")]
            for client, name, status_url in kept:
                with self.subTest(id=client, name=name):
                    self.assertEqual(call("POST", "/v1/register", {"id": client, "name": name}),
                                     (201, {"status_url": status_url}))
                    self.assertEqual(call("GET", status_url), PENDING)
            orvane.signal(signal.SIGTERM)
            self.assertEqual(orvane.wait_exit(), 0, orvane.transcript())

    def test_ending_the_program_with_an_alert_open_stores_no_decision(self):
        with Desktop() as desktop:
            self.enable_http(desktop)
            for ending in ("SIGTERM", "SIGINT"):
                with self.subTest(ending=ending):
                    first, second = "first-" + ending, "second-" + ending
                    orvane = desktop.start_orvane()
                    orvane.wait_line(LISTENING)
                    self.assertEqual(call("POST", "/v1/register",
                                          {"id": first, "name": "First"})[0], 201)
                    # The name is stored as the alert opens.
                    wait_until(lambda: "clientName." + first in self.settings(desktop), 15,
                               "the first alert")
                    self.assertEqual(call("POST", "/v1/register",
                                          {"id": second, "name": "Second"})[0], 201)
                    # A status read runs after the second registration on the main
                    # thread: by now it waits behind the open alert.
                    self.assertEqual(call("GET", "/v1/client/%s/status" % second), PENDING)

                    orvane.signal(getattr(signal, ending))
                    self.assertEqual(orvane.wait_exit(), 0, orvane.transcript())
                    stored = self.settings(desktop)
                    for key in ("allowedClientIDs", "deniedClientIDs"):
                        self.assertNotIn(first, stored.get(key, []), orvane.transcript())
                        self.assertNotIn(second, stored.get(key, []), orvane.transcript())

                    again = desktop.start_orvane("orvane again")
                    again.wait_line(LISTENING)
                    for client in (first, second):
                        self.assertEqual(call("GET", "/v1/client/%s/status" % client), PENDING)
                    again.signal(signal.SIGTERM)
                    self.assertEqual(again.wait_exit(), 0, again.transcript())


if __name__ == "__main__":
    unittest.main()
