"""The program on desktops as people have them, under Xvfb: without a tray it shows
the floating desk widget at once and says why in one desktop notification (a
python3-dbusmock notification service records it); with a tray it does neither;
every window it opens carries the program's icon and the window class that its
desktop entry names."""
import os
import re
import unittest

from harness import SUPPORT, Desktop, wait_until

IDENTIFIER = "dev.orvane.Orvane"
NO_TRAY_BODY = ("This desktop shows no tray icons, so the desk controls are in the floating "
                "desk widget.")
CONNECTED = r"\[YaasaDeskBridge\] connect: success"
DESKTOP_FILE = os.path.join(SUPPORT, "..", "..", "app", IDENTIFIER + ".desktop")


def desktop_entry(key):
    with open(DESKTOP_FILE) as f:
        return re.search(r"^%s=(.*)$" % key, f.read(), re.M).group(1)


class Desktops(unittest.TestCase):
    def test_without_a_tray_the_widget_shows_and_one_notification_says_why(self):
        with Desktop() as desktop:
            desktop.with_session_bus().with_system_bus().with_fake_bluez().with_display()
            desktop.with_notifications().remember_desk()
            orvane = desktop.start_orvane()
            orvane.wait_line(CONNECTED)
            # The widget, the one window without a title.
            wait_until(lambda: desktop.program_windows() == [""], 10, "the desk widget shown")
            wait_until(desktop.notifications, 10, "a notification")
            self.assertEqual(desktop.notifications(), [[
                "Orvane", 0, IDENTIFIER, "Orvane is running", NO_TRAY_BODY, [],
                {"desktop-entry": IDENTIFIER}, -1]])
            self.assertIsNone(orvane.find(r"no notification service"), orvane.transcript())

    def test_without_a_tray_or_a_notification_service_one_line_says_why(self):
        with Desktop() as desktop:
            desktop.with_session_bus().with_display()
            orvane = desktop.start_orvane()
            orvane.wait_line(r"^\[AppDelegate\] no notification service \(.+\) — " + NO_TRAY_BODY
                             .replace(".", r"\.") + "$")
            wait_until(lambda: desktop.program_windows() == [""], 10, "the desk widget shown")
            self.assertEqual(len([l for l in orvane.output() if NO_TRAY_BODY in l]), 1,
                             orvane.transcript())

    def test_with_a_tray_no_widget_and_no_notification(self):
        with Desktop() as desktop:
            desktop.with_session_bus().with_notifications().with_tray()
            orvane = desktop.start_orvane()
            desktop.tray_item()
            orvane.wait_line(r"\[AppDelegate\] logind not reachable")  # launch has finished
            self.assertEqual(desktop.program_windows(), [])
            self.assertEqual(desktop.notifications(), [])

    def test_every_window_carries_the_programs_icon_and_the_class_of_its_entry(self):
        with Desktop() as desktop:
            desktop.with_session_bus().with_system_bus().with_fake_bluez().with_tray()
            desktop.remember_desk()
            orvane = desktop.start_orvane()
            orvane.wait_line(CONNECTED)
            menu = desktop.tray_menu()
            wait_until(lambda: any(e["label"] == "Info" for e in menu.entries()), 20,
                       "the connected menu")
            for path in [("Settings",), ("Info",), ("Move...", "To..."), ("Show Widget",)]:
                menu.click(*path)
            wait_until(lambda: len(desktop.program_windows()) == 4, 10, "four windows")
            for window, name in desktop.program_window_ids():
                with self.subTest(window=name or "the widget"):
                    icon = desktop.window_property(window, "_NET_WM_ICON")
                    self.assertRegex(icon, r"^_NET_WM_ICON\(CARDINAL\) =")
                    # Window managers and docks match a window to its entry by its class.
                    self.assertTrue(desktop.window_property(window, "WM_CLASS").endswith(
                        ', "%s"' % desktop_entry("StartupWMClass")))


if __name__ == "__main__":
    unittest.main()
