"""The approval alert when the program ends while it is open, and the bounds on
what registrations may send and how many may wait. The HTTP interface listens on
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
