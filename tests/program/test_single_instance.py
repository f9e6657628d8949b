"""One running orvane per user: the lock file in the runtime directory."""
import os
import signal
import unittest

from harness import Desktop, wait_until

CONNECTED = r"\[YaasaDeskBridge\] connect: success"
LAUNCHED = r"\[AppDelegate\] logind not reachable"  # the last launch step without logind
LOCK = "dev.orvane.Orvane.lock"


def another_instance_line(pid):
    return "[AppDelegate] another instance is running (pid %d) — exiting" % pid


class SingleInstance(unittest.TestCase):
    def lock_owner(self, desktop):
        with open(os.path.join(desktop.runtime, LOCK)) as f:
            return int(f.readline())

    def test_second_start_ends_and_the_first_notices_nothing(self):
        with Desktop() as desktop:
            desktop.with_session_bus().with_system_bus().with_fake_bluez().remember_desk()
            first = desktop.start_orvane("first orvane")
            first.wait_line(CONNECTED)
            self.assertEqual(self.lock_owner(desktop), first.pid)

            second = desktop.start_orvane("second orvane")
            self.assertEqual(second.wait_exit(), 0, second.transcript())
            self.assertIn(another_instance_line(first.pid), second.output())
            # It ended before building anything: no tray, no desk, no services. (The
            # update wrapper comes with the delegate, before the check, and may say
            # that this build has no update feed.)
            self.assertEqual([l for l in second.output()
                              if not l.startswith(("[AppDelegate]", "[Updater]"))], [],
                             second.transcript())

            self.assertIsNone(first.popen.poll(), first.transcript())
            self.assertTrue(desktop.desk_connected())
            self.assertEqual(self.lock_owner(desktop), first.pid)

    def test_a_lock_whose_owner_is_gone_does_not_keep_the_next_start_out(self):
        # kill -9 leaves the lock file behind (stale); SIGTERM ends the owner cleanly.
        for how in (signal.SIGKILL, signal.SIGTERM):
            with self.subTest(signal=how.name), Desktop() as desktop:
                desktop.with_session_bus()
                first = desktop.start_orvane("first orvane")
                first.wait_line(LAUNCHED)
                first.signal(how)
                first.wait_exit()

                second = desktop.start_orvane("second orvane")
                second.wait_line(LAUNCHED)
                self.assertIsNone(second.popen.poll())
                self.assertEqual(self.lock_owner(desktop), second.pid)

                third = desktop.start_orvane("third orvane")
                self.assertEqual(third.wait_exit(), 0, third.transcript())
                self.assertIn(another_instance_line(second.pid), third.output())


if __name__ == "__main__":
    unittest.main()
