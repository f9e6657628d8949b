"""The program's command line: --help and --version answer and end, anything
else is refused with a usage line and status 2, and in none of these cases does
the program start (no single-instance lock, no window, no bus name)."""
import os
import subprocess
import unittest

from harness import ORVANE, Desktop

VERSION = os.environ.get("ORVANE_VERSION", "")

# arguments, exit status, what standard output holds, what standard error holds
CASES = [
    (["--help"], 0, ["Usage: ", "-h, --help", "-v, --version", "127.0.0.1:51423"], []),
    (["-h"], 0, ["Usage: ", "-v, --version"], []),
    (["--version"], 0, ["Orvane %s\n" % VERSION], []),
    (["-v"], 0, ["Orvane %s\n" % VERSION], []),
    (["--simulated-desk"], 2, [], ["Unknown option 'simulated-desk'", "Usage: ", "--help"]),
    (["-platform", "offscreen"], 2, [], ["Unknown option", "Usage: "]),
    (["desk"], 2, [], ["Unexpected argument 'desk'", "Usage: "]),
    (["--help", "--bogus"], 2, [], ["Unknown option 'bogus'", "Usage: "]),
]


class CommandLine(unittest.TestCase):
    def test_options_answer_or_refuse_and_never_start_the_program(self):
        self.assertTrue(VERSION, "CTest passes the build's version")
        with Desktop() as desktop:
            desktop.with_session_bus().with_display()
            for args, status, out, err in CASES:
                with self.subTest(args=args):
                    ran = subprocess.run([ORVANE, *args], env=desktop.env, capture_output=True,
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
            # The program still starts without options, and takes its lock then.
            orvane = desktop.start_orvane()
            orvane.wait_line(r"^\[HTTPServer\]|\[DeskController\]|\[AppDelegate\]|\[MenuBarView\]",
                             20)
            self.assertNotEqual(os.listdir(desktop.runtime), [])


if __name__ == "__main__":
    unittest.main()
