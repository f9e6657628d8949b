"""The program's life cycle against logind (python3-dbusmock) and the fake BlueZ
desk: the process activity, sleep and wake, and the termination steps."""
import signal
import time
import unittest

from harness import DESK, Desktop, wait_until

CONNECTED = r"\[YaasaDeskBridge\] connect: success"
DISCONNECTED_SYNC = r"\[YaasaDeskBridge\] disconnectSync: yaasa_disconnect done"
ACTIVITY = ("idle", "Orvane", "Orvane maintains an active BLE link to the desk", "block")


def held(desktop, what):
    return any(lock[0] == what and lock[1] == "Orvane" for lock in desktop.inhibitors())


class LifeCycle(unittest.TestCase):
    @staticmethod
    def with_desk_and_logind(desktop):
        desktop.with_session_bus().with_system_bus().with_fake_bluez().with_logind()
        return desktop.remember_desk()

    def assert_link_down_when_released(self, orvane, desktop, what, timeout=15):
        """Watches a lock until it is released and checks that libhelmor had
        disconnected the desk by then, and that the link drops. (BlueZ, like the
        fake, keeps an LE link about 2 s after Disconnect has returned.) The line is
        printed before the lock goes; it may reach the test's reader a moment later."""
        deadline = time.monotonic() + timeout
        while held(desktop, what):
            self.assertLess(time.monotonic(), deadline, "the %s lock was never released" % what)
            time.sleep(0.005)
        orvane.wait_line(DISCONNECTED_SYNC, timeout=2)
        wait_until(lambda: not desktop.desk_connected(), 5, "the link to drop")

    def test_sleep_disconnects_before_the_lock_goes_and_wake_reconnects_2s_later(self):
        with Desktop() as desktop:
            self.with_desk_and_logind(desktop)
            orvane = desktop.start_orvane()
            orvane.wait_line(CONNECTED)
            wait_until(lambda: held(desktop, "sleep"), 10, "the sleep delay lock")
            self.assertIn(ACTIVITY, desktop.inhibitors())
            self.assertIn("delay", [l[3] for l in desktop.inhibitors() if l[0] == "sleep"])

            desktop.emit_prepare_for_sleep(True)
            self.assert_link_down_when_released(orvane, desktop, "sleep")
            orvane.wait_line(r"^\[AppDelegate\] system will sleep — disconnecting BLE$")
            self.assertIn(ACTIVITY, desktop.inhibitors())
            time.sleep(1)  # asleep: no reconnect attempt
            self.assertFalse(desktop.desk_connected())

            woke = time.monotonic()
            desktop.emit_prepare_for_sleep(False)
            orvane.wait_line(r"^\[AppDelegate\] system woke — scheduling reconnect$")
            wait_until(lambda: held(desktop, "sleep"), 10, "a fresh sleep delay lock")
            reconnect, _ = orvane.wait_line(
                r"^\[DeskController\] reconnectAfterWake: forcing reconnect to %s$" % DESK, 20)
            # The controller is connecting from this line on; 2 s after the wake, with
            # room for a loaded machine on the late side.
            self.assertGreaterEqual(reconnect - woke, 1.9)
            self.assertLess(reconnect - woke, 12)
            wait_until(desktop.desk_connected, 20, "the desk connected again")

    def test_termination_signals_run_the_termination_steps(self):
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=number.name), Desktop() as desktop:
                self.with_desk_and_logind(desktop)
                orvane = desktop.start_orvane()
                orvane.wait_line(CONNECTED)
                wait_until(lambda: ACTIVITY in desktop.inhibitors(), 10, "the idle lock")
                orvane.signal(number)
                # The desk is disconnected before the activity ends.
                self.assert_link_down_when_released(orvane, desktop, "idle")
                self.assertEqual(orvane.wait_exit(), 0, orvane.transcript())
                self.assertEqual(desktop.inhibitors(), [])
                self.assertFalse(desktop.desk_connected())

    def test_without_logind_it_says_so_once_and_runs_on(self):
        cases = {
            "no system bus": lambda d: d.with_session_bus(),
            "no logind on the system bus": lambda d: d.with_session_bus().with_system_bus()
            .with_fake_bluez(),
        }
        for reason, setup in cases.items():
            with self.subTest(reason), Desktop() as desktop:
                setup(desktop)
                desktop.remember_desk()
                orvane = desktop.start_orvane()
                orvane.wait_line(r"^\[AppDelegate\] logind not reachable \(%s" % reason)
                if desktop.system_bus:
                    orvane.wait_line(CONNECTED)
                else:
                    orvane.wait_line(r"\[DeskController\] connect:")
                time.sleep(0.5)
                self.assertIsNone(orvane.popen.poll())
                self.assertEqual(len([l for l in orvane.output() if "logind" in l]), 1,
                                 orvane.transcript())
                orvane.signal(signal.SIGTERM)
                self.assertEqual(orvane.wait_exit(), 0, orvane.transcript())


if __name__ == "__main__":
    unittest.main()
