"""One running orvane per user: the lock file in the runtime directory; a second
launch brings the running one forward through org.freedesktop.Application."""
import os
import signal
import unittest

import dbus

from harness import Desktop, wait_until

CONNECTED = r"\[YaasaDeskBridge\] connect: success"
LAUNCHED = r"\[AppDelegate\] logind not reachable"  # the last launch step without logind
LOCK = "dev.orvane.Orvane.lock"
NAME = "dev.orvane.Orvane"
APPLICATION = "org.freedesktop.Application"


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

    def test_second_launch_brings_the_desk_widget_of_the_first_forward(self):
        with Desktop() as desktop:
            desktop.with_session_bus().with_tray()
            first = desktop.start_orvane("first orvane")
            desktop.tray_item()
            first.wait_line(LAUNCHED)
            bus = desktop.session_bus
            daemon = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
            self.assertEqual(daemon.GetConnectionUnixProcessID(
                NAME, dbus_interface="org.freedesktop.DBus"), first.pid)
            self.assertEqual(desktop.program_windows(), [])

            for launch in (1, 2):  # the widget comes, and stays where it is
                second = desktop.start_orvane("second orvane")
                self.assertEqual(second.wait_exit(), 0, second.transcript())
                self.assertEqual([l for l in second.output() if l.startswith("[AppDelegate]")],
                                 [another_instance_line(first.pid)], second.transcript())
                wait_until(lambda: desktop.program_windows() == [""], 10,
                           "the desk widget after launch %d" % launch)

            # The rest of the interface: no files to open, no actions.
            application = bus.get_object(NAME, "/dev/orvane/Orvane")
            for call, error in [
                    (lambda: application.Open(["file:///tmp/x"], {}, dbus_interface=APPLICATION),
                     "org.freedesktop.DBus.Error.NotSupported"),
                    (lambda: application.ActivateAction("quit", dbus.Array([], "v"), {},
                                                        dbus_interface=APPLICATION),
                     "org.freedesktop.DBus.Error.InvalidArgs")]:
                with self.assertRaises(dbus.exceptions.DBusException) as raised:
                    call()
                self.assertEqual(raised.exception.get_dbus_name(), error)
            self.assertIsNone(first.popen.poll(), first.transcript())

    def test_second_launch_with_nobody_answering_on_the_bus_still_ends(self):
        # The first copy has the lock but no session bus of its own (another
        # session's): the second one says so and ends as before.
        with Desktop() as desktop:
            desktop.with_session_bus()
            address = desktop.env.pop("DBUS_SESSION_BUS_ADDRESS")
            first = desktop.start_orvane("first orvane")
            first.wait_line(LAUNCHED)
            desktop.env["DBUS_SESSION_BUS_ADDRESS"] = address
            second = desktop.start_orvane("second orvane")
            self.assertEqual(second.wait_exit(), 0, second.transcript())
            lines = [l for l in second.output() if l.startswith("[AppDelegate]")]
            self.assertRegex(lines[0], r"^\[AppDelegate\] could not bring the running instance "
                             r"forward: ")
            self.assertEqual(lines[1:], [another_instance_line(first.pid)])


if __name__ == "__main__":
    unittest.main()
