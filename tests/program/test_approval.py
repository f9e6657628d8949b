"""The approval alert when the program ends while it is open. The HTTP interface
listens on its fixed port, so CTest runs this module in a network namespace of
its own (see CMakeLists.txt)."""
import http.client
import json
import os
import signal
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


class Approval(unittest.TestCase):
    def settings(self, desktop):
        with open(os.path.join(desktop.env["XDG_CONFIG_HOME"], "Orvane", "defaults.json")) as f:
            return json.load(f)

    def test_ending_the_program_with_an_alert_open_stores_no_decision(self):
        with Desktop() as desktop:
            desktop.with_session_bus()
            folder = os.path.join(desktop.env["XDG_CONFIG_HOME"], "Orvane")
            os.makedirs(folder)
            with open(os.path.join(folder, "defaults.json"), "w") as f:
                json.dump({"httpServerEnabled": True}, f)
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
