"""The tray menu read and clicked the way a desktop shell does it: the program's
StatusNotifierItem registers with a watcher on the session bus, and its menu is
read with com.canonical.dbusmenu GetLayout and clicked with Event, under Xvfb."""
import re
import signal
import time
import unittest

from harness import Desktop, wait_until

FOOTER = ["---", "Check for Updates… (disabled)", "Settings", "Quit [Control+Q]"]
NEVER_CONNECTED = ["Connect"] + FOOTER
CONNECTING = ["Connecting... (disabled)"] + FOOTER


def connected(height):
    return [
        "Current Height (disabled)", height, "---",
        "Go to...", "  Preset 1 [Control+1]", "  Preset 2 [Control+2]",
        "Move...", "  Up [Control+Up]", "  Down [Control+Down]", "  ---", "  To... [Control+M]",
        "Show Widget [Control+W]", "Info [Control+I]", "Disconnect",
        "---", "Check for Updates… (disabled)", "Settings [Control+,]", "Quit [Control+Q]",
    ]


def disconnected(height):
    return ["Last Known Height (disabled)", height + " (disabled)", "---", "Connect"] + FOOTER


def height_of(rows):
    """The height line under the header, in whole units."""
    return int(re.match(r"(-?\d+) ", rows[1]).group(1))


class TrayMenu(unittest.TestCase):
    def wait_rows(self, menu, expected, what, timeout=20):
        last = []

        def matches():
            last[:] = menu.rows()
            return expected(last) if callable(expected) else last == expected

        try:
            wait_until(matches, timeout, what, interval=0.1)
        except AssertionError as error:
            raise AssertionError("%s\nlast menu: %r" % (error, last)) from None
        return list(last)

    @staticmethod
    def standing_still(menu):
        before = height_of(menu.rows())
        time.sleep(0.5)
        return height_of(menu.rows()) == before

    def test_never_connected_then_connecting(self):
        with Desktop() as desktop:
            desktop.with_session_bus().with_system_bus().with_fake_bluez().with_tray()
            orvane = desktop.start_orvane()
            menu = desktop.tray_menu()
            self.wait_rows(menu, NEVER_CONNECTED, "the never-connected list")
            menu.click("Connect")
            self.wait_rows(menu, CONNECTING, "the connecting list while scanning")
            orvane.wait_line(r"\[DeskController\] scanAndConnect: starting")
            orvane.signal(signal.SIGTERM)
            self.assertEqual(orvane.wait_exit(60), 0, orvane.transcript())

    def test_connected_disconnected_and_the_entries(self):
        with Desktop() as desktop:
            desktop.with_session_bus().with_system_bus().with_fake_bluez().with_tray()
            desktop.remember_desk()
            orvane = desktop.start_orvane()
            menu = desktop.tray_menu()
            self.wait_rows(menu, connected("72 cm"), "the connected list")

            # A step up moves the desk; the header follows its height reports.
            menu.click("Move...", "Up")
            self.wait_rows(menu, lambda rows: rows[0] == "Current Height (disabled)"
                           and height_of(rows) > 72, "a greater height after a step up")
            # One command at a time: the step is over once the height stands still.
            wait_until(lambda: self.standing_still(menu), 20, "the end of the step")
            # The simulated desk keeps its second preset at 110 cm. On the way the
            # height line is relabelled, and the list itself stays as it is: a shell
            # reads the whole menu again on each LayoutUpdated.
            monitor = desktop.watch_menu_signals()
            menu.click("Go to...", "Preset 2")
            self.wait_rows(menu, connected("110 cm"), "the desk at preset 2")
            orvane.wait_line(r"^\[DeskController\] captured preset 2 = 110\.0 cm$")
            self.assertEqual(desktop.menu_signals(monitor, "LayoutUpdated"), 0,
                             monitor.transcript())
            relabelled = desktop.menu_signals(monitor, "ItemsPropertiesUpdated")
            self.assertGreater(relabelled, 0, monitor.transcript())
            # Once per whole centimetre at most (72 to 110), not once per report.
            self.assertLessEqual(relabelled, 110 - 72 + 1, monitor.transcript())

            menu.click("Disconnect")
            rows = self.wait_rows(menu, lambda rows: rows[0] == "Last Known Height (disabled)",
                                  "the disconnected list")
            self.assertEqual(rows, disconnected("%d cm" % height_of(rows)))
            # A new list is announced.
            wait_until(lambda: desktop.menu_signals(monitor, "LayoutUpdated") > 0, 10,
                       "LayoutUpdated after Disconnect")
            wait_until(lambda: not desktop.desk_connected(), 10, "the link down")

            menu.click("Connect")
            rows = self.wait_rows(menu, lambda rows: rows[0] == "Current Height (disabled)",
                                  "the connected list again")
            self.assertEqual(rows, connected("%d cm" % height_of(rows)))

            menu.click("Quit")
            self.assertEqual(orvane.wait_exit(), 0, orvane.transcript())
            # BlueZ keeps an LE link about 2 s after Disconnect has returned.
            wait_until(lambda: not desktop.desk_connected(), 5, "the link down after Quit")

    def test_entries_that_open_windows(self):
        with Desktop() as desktop:
            desktop.with_session_bus().with_system_bus().with_fake_bluez().with_tray()
            desktop.remember_desk()
            desktop.start_orvane()
            menu = desktop.tray_menu()
            self.wait_rows(menu, connected("72 cm"), "the connected list")
            self.assertEqual(desktop.program_windows(), [])
            for path, title in [(("Settings",), "Settings"), (("Info",), "Info"),
                                (("Move...", "To..."), "Move to Height")]:
                menu.click(*path)
                wait_until(lambda: any(title in name for name in desktop.program_windows()), 10,
                           "a window titled ...%s... after %s" % (title, " > ".join(path)))
            before = desktop.program_windows()
            # The widget comes and goes with each click.
            menu.click("Show Widget")
            wait_until(lambda: len(desktop.program_windows()) == len(before) + 1, 10,
                       "the widget shown")
            menu.click("Show Widget")
            wait_until(lambda: desktop.program_windows() == before, 10, "the widget hidden")

    def test_without_a_tray_it_says_so_runs_on_and_shows_up_in_a_tray_that_appears(self):
        with Desktop() as desktop:
            desktop.with_session_bus().with_system_bus().with_fake_bluez().with_tray(host=False)
            desktop.remember_desk()
            orvane = desktop.start_orvane()
            orvane.wait_line(r"^\[MenuBarView\] no system tray available — the menu shows when a "
                             r"tray appears$")
            orvane.wait_line(r"\[YaasaDeskBridge\] connect: success")
            self.assertIsNone(orvane.popen.poll())

            desktop.start_xembed_tray()
            wait_until(lambda: desktop.embedded_in_tray("Orvane"), 20, "the icon in the tray")
            orvane.signal(signal.SIGTERM)
            self.assertEqual(orvane.wait_exit(), 0, orvane.transcript())


if __name__ == "__main__":
    unittest.main()
