"""docs/http-api.md as a reader uses it: every command of its curl session, in
order, against the running program with the simulated desk, each answer checked
against the reply the document shows under it. The approval alert is answered
where the document tells the reader to, with the keyboard, as a user would.

The interface's port is fixed, so CTest runs this inside a network namespace of
its own (unshare -n) with only the loopback interface up."""
import json
import os
import re
import subprocess
import unittest

from harness import Desktop, wait_until

DOC = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "http-api.md")
FENCE = re.compile(r"^```(\S*)[ \t]*(.*?)\n(.*?)^```[ \t]*$", re.M | re.S)
USER = re.compile(r"<!-- user: (\w+) -->")
CONNECTED = r"\[YaasaDeskBridge\] connect: success"
KEYS = {"Allow": "Return", "Deny": "Escape"}


def session(text):
    """The document's steps in order: ("user", button) where the reader answers
    the alert, ("run", command, expected reply, members whose values vary)."""
    events = sorted([(m.start(), "user", m.group(1)) for m in USER.finditer(text)] +
                    [(m.start(), "block", m) for m in FENCE.finditer(text)], key=lambda e: e[0])
    steps, command = [], None
    for _, kind, value in events:
        if kind == "user":
            steps.append(("user", value))
            continue
        words = value.group(2).split()
        if words[:1] == ["session"]:
            command = value.group(3)
        elif words[:1] == ["reply"]:
            assert command is not None, "a reply without a command before it"
            varies = [w.split("=", 1)[1].split(",") for w in words if w.startswith("varies=")]
            steps.append(("run", command, value.group(3), varies[0] if varies else []))
            command = None
    return steps


def split_reply(text):
    """(head lines, body) of an answer as curl -i prints it, or ([], text)."""
    text = text.replace("\r\n", "\n").strip("\n")
    if not text.startswith("HTTP/"):
        return [], text
    head, _, body = text.partition("\n\n")
    return head.split("\n"), body


def without(value, varies):
    return {k: ("<varies>" if k in varies else v) for k, v in value.items()}


class HttpApiDocument(unittest.TestCase):
    def test_the_documented_session_runs_as_shown(self):
        with open(DOC) as f:
            steps = session(f.read())
        self.assertGreaterEqual(len([s for s in steps if s[0] == "run"]), 5)
        self.assertIn(("user", "Allow"), steps)

        with Desktop() as desktop:
            desktop.with_session_bus().with_system_bus().with_fake_bluez().with_display()
            desktop.remember_desk(httpServerEnabled=True)
            orvane = desktop.start_orvane()
            orvane.wait_line(r"^\[HTTPServer\] listening on 127\.0\.0\.1:51423$")
            orvane.wait_line(CONNECTED, 30)
            answered = 0
            for step in steps:
                if step[0] == "user":
                    answered += 1
                    self.answer_alert(desktop, orvane, step[1], answered)
                    continue
                _, command, expected, varies = step
                with self.subTest(command=command):
                    self.check(command, expected, varies, orvane)

    def check(self, command, expected, varies, orvane):
        ran = subprocess.run(["bash", "-c", command], capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(ran.returncode, 0, ran.stderr + "\n" + orvane.transcript())
        got_head, got_body = split_reply(ran.stdout)
        want_head, want_body = split_reply(expected)
        self.assertEqual(got_head, want_head)
        got, want = json.loads(got_body), json.loads(want_body)
        # The members that vary must be there with a value of the same kind.
        for key in varies:
            self.assertIn(key, got)
            self.assertIs(type(got[key]) in (int, float), type(want[key]) in (int, float), key)
        self.assertEqual(without(got, varies), without(want, varies))
        if not varies:
            self.assertEqual(got_body, want_body)  # byte for byte, escapes included

    def answer_alert(self, desktop, orvane, button, count):
        """Presses the button's key in the approval alert, as a user at the keyboard.
        The alert ignores keys for its first half second: the key is pressed again
        until the answer reaches the program."""
        pattern = r"^\[ClientRegistry\] %s '" % ("allowed" if button == "Allow" else "denied")

        def answered():
            return len([l for l in orvane.output() if re.search(pattern, l)]) >= count

        def press():
            alert = self.modal_window(desktop)
            if alert and not answered():
                subprocess.run(["xdotool", "windowfocus", alert, "key", KEYS[button]],
                               env=desktop.env)
            try:
                return wait_until(answered, 0.3, "the answer")
            except AssertionError:
                return False

        wait_until(lambda: self.modal_window(desktop), 20, "the approval alert")
        wait_until(press, 20, "the answer to reach the program")

    @staticmethod
    def modal_window(desktop):
        """The program's visible modal window (the alert), if one is open."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "orvane"],
                               env=desktop.env, capture_output=True, text=True)
        for window in found.stdout.split():
            state = subprocess.run(["xprop", "-id", window, "_NET_WM_STATE"], env=desktop.env,
                                   capture_output=True, text=True).stdout
            if "_NET_WM_STATE_MODAL" in state:
                return window
        return None

if __name__ == "__main__":
    unittest.main()
