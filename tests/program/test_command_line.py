"""The program's command line: --help and --version answer and end, anything
else that is not one of Qt's own options is refused with a usage line and
status 2, and in none of these cases does the program start (no display is
needed, no single-instance lock, no bus name). Qt's options are Qt's: the
program starts with them as it does without."""
import os
import signal
import subprocess
import unittest

from harness import ORVANE, Desktop

VERSION = os.environ.get("ORVANE_VERSION", "")
START_LINE = r"^\[HTTPServer\]|\[DeskController\]|\[AppDelegate\]|\[MenuBarView\]"

# arguments, exit status, what standard output holds, what standard error holds
ANSWERS = [
    (["--help"], 0, ["Usage: ", "-h, --help", "-v, --version", "127.0.0.1:51423"], []),
    (["-h"], 0, ["Usage: ", "-v, --version"], []),
    (["--version"], 0, ["Orvane %s\n" % VERSION], []),
    (["-v"], 0, ["Orvane %s\n" % VERSION], []),
    (["-session", "someid", "--version"], 0, ["Orvane %s\n" % VERSION], []),
    (["--simulated-desk"], 2, [], ["Unknown option 'simulated-desk'", "Usage: ", "--help"]),
    (["-simulated-desk"], 2, [], ["Unknown option 'simulated-desk'", "Usage: "]),
    (["desk"], 2, [], ["Unexpected argument 'desk'", "Usage: "]),
    (["-platform", "offscreen", "desk"], 2, [], ["Unexpected argument 'desk'", "Usage: "]),
    (["--help", "--bogus"], 2, [], ["Unknown option 'bogus'", "Usage: "]),
    (["-style"], 2, [], ["Missing value after '-style'", "Usage: "]),
]

# Qt's options, as session managers, launchers and Qt's tools pass them. Each
# names the offscreen platform: only Qt taking that option lets the program start
# with the X11 platform set and no display.
QT_OPTIONS = [
    ["-platform", "offscreen", "-session", "1234abcd_5678"],
    ["--platform", "offscreen", "--session", "1234abcd_5678", "-style=fusion", "-reverse",
     "-qwindowtitle", "Desk", "-platformtheme", "none"],
]


class CommandLine(unittest.TestCase):
    def test_options_answer_or_refuse_without_a_display_and_never_start_the_program(self):
        self.assertTrue(VERSION, "CTest passes the build's version")
        with Desktop() as desktop:
            desktop.with_session_bus()
            # Had the program made its application, it would have failed here:
            # the X11 platform and no display to connect to.
            env = dict(desktop.env, QT_QPA_PLATFORM="xcb")
            for args, status, out, err in ANSWERS:
                with self.subTest(args=args):
                    ran = subprocess.run([ORVANE, *args], env=env, capture_output=True,
                                         text=True, timeout=30)
                    self.assertEqual(ran.returncode, status, ran.stdout + ran.stderr)
                    for text in out:
                        self.assertIn(text, ran.stdout)
                    for text in err:
                        self.assertIn(text, ran.stderr)
                    self.assertEqual(ran.stdout == "", status != 0, ran.stdout)
                    self.assertEqual(ran.stderr == "", status == 0, ran.stderr)
                    self.assertEqual(os.listdir(desktop.runtime), [], "a lock or socket was made")
                    self.assertNotIn("dev.orvane.Orvane", desktop.session_bus.list_names())

    def test_qt_options_are_left_to_qt_and_the_program_starts(self):
        with Desktop() as desktop:
            desktop.with_session_bus()
            desktop.env["QT_QPA_PLATFORM"] = "xcb"
            for args in QT_OPTIONS:
                with self.subTest(args=args):
                    orvane = desktop.start_orvane(args=args)
                    orvane.wait_line(START_LINE, 20)
                    self.assertNotEqual(os.listdir(desktop.runtime), [])
                    orvane.signal(signal.SIGTERM)
                    self.assertEqual(orvane.wait_exit(), 0, orvane.transcript())


if __name__ == "__main__":
    unittest.main()
