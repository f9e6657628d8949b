"""Real processes around orvane for the program's tests: private buses, the fake
BlueZ desk, logind from python3-dbusmock, a tray host (StatusNotifierWatcher on
the session bus, Xvfb for the xcb platform), and orvane itself with its
diagnostic lines captured as they come.

Paths come from the environment that CTest sets: ORVANE, DESKSIM_BLUEZ and
SUPPORT (tests/support).
"""
import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import dbus

ORVANE = os.environ.get("ORVANE", "")
DESKSIM_BLUEZ = os.environ.get("DESKSIM_BLUEZ", "")
SUPPORT = os.environ.get("SUPPORT", os.path.join(os.path.dirname(__file__), "..", "support"))
PYTHON = "/usr/bin/python3"

DESK = "C0:FF:EE:00:00:01"
DESK_PATH = "/org/bluez/hci0/dev_" + DESK.replace(":", "_")
DESK_OPTIONS = DESK + ",known,height=720,speed=500,report-ms=20"
LOGIND = "org.freedesktop.login1"
LOGIND_PATH = "/org/freedesktop/login1"
LOGIND_MANAGER = "org.freedesktop.login1.Manager"
PROPS = "org.freedesktop.DBus.Properties"
DBUSMENU = "com.canonical.dbusmenu"
NOTIFICATIONS = "org.freedesktop.Notifications"


def wait_until(condition, timeout, what, interval=0.02):
    """Polls condition() until it gives a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


class Process:
    """A child process whose output lines are kept with the time they arrived."""

    def __init__(self, args, env, name):
        self.name = name
        self.lines = []  # (monotonic time, text)
        self._lock = threading.Lock()
        self.popen = subprocess.Popen(args, env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.started = time.monotonic()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.popen.stdout:
            with self._lock:
                self.lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))

    @property
    def pid(self):
        return self.popen.pid

    def output(self):
        with self._lock:
            return [text for _, text in self.lines]

    def find(self, pattern):
        """The (time, text) of the first line matching the regular expression."""
        with self._lock:
            for when, text in self.lines:
                if re.search(pattern, text):
                    return when, text
        return None

    def wait_line(self, pattern, timeout=15):
        try:
            return wait_until(lambda: self.find(pattern) or self._ended(pattern), timeout,
                              "%s to print /%s/" % (self.name, pattern))
        except AssertionError as error:
            raise AssertionError(str(error) + "\n" + self.transcript()) from None

    def _ended(self, pattern):
        if self.popen.poll() is not None:
            self._reader.join(2)
            found = self.find(pattern)
            if found:
                return found
            raise AssertionError("%s ended (status %s) before printing /%s/\n%s" %
                                 (self.name, self.popen.returncode, pattern, self.transcript()))
        return None

    def wait_exit(self, timeout=30):
        try:
            status = self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("%s did not end within %d s\n%s" %
                                 (self.name, timeout, self.transcript())) from None
        self._reader.join(2)
        return status

    def signal(self, number):
        self.popen.send_signal(number)

    def transcript(self):
        return "--- %s ---\n%s" % (self.name, "\n".join(self.output()))

    def stop(self):
        if self.popen.poll() is None:
            self.popen.terminate()
            try:
                self.popen.wait(10)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()
        self._reader.join(2)
        self.popen.stdout.close()


def bus_config(kind, socket, services=None):
    """The configuration of a private bus, from the template the shell wrappers use."""
    with open(os.path.join(SUPPORT, "private-bus.conf.in")) as template:
        text = template.read()
    servicedir = "<servicedir>%s</servicedir>" % services if services else ""
    return (text.replace("@TYPE@", kind).replace("@SOCKET@", socket)
            .replace("@SERVICEDIR@", servicedir))


class Desktop(contextlib.ExitStack):
    """A private desktop session for one orvane: its own XDG directories, session
    bus and system bus, and whichever services a test asks for. Everything is
    stopped by its process handle on exit, and the directory removed."""

    def __init__(self):
        super().__init__()
        self.dir = tempfile.mkdtemp(prefix="orvane-program.")
        self.callback(shutil.rmtree, self.dir, True)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("DBUS_", "XDG_", "DISPLAY", "WAYLAND_", "QT_QPA"))}
        for name in ("config", "data", "cache"):
            os.makedirs(os.path.join(self.dir, name))
            self.env["XDG_%s_HOME" % name.upper()] = os.path.join(self.dir, name)
        self.runtime = os.path.join(self.dir, "run")
        os.makedirs(self.runtime, mode=0o700)
        self.env["XDG_RUNTIME_DIR"] = self.runtime
        self.env["QT_QPA_PLATFORM"] = "offscreen"
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=%s/no-system-bus" % self.dir
        self.session_bus = self.system_bus = None
        self.processes = []

    # --- buses -----------------------------------------------------------------

    def _start_bus(self, kind):
        socket = os.path.join(self.dir, kind + "_bus_socket")
        conf = os.path.join(self.dir, kind + "-bus.conf")
        services = os.path.join(self.dir, "services")
        os.makedirs(services, exist_ok=True)
        with open(conf, "w") as f:
            f.write(bus_config(kind, socket, services if kind == "session" else None))
        daemon = subprocess.Popen(["dbus-daemon", "--config-file=" + conf, "--nofork"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.callback(self._end, daemon)
        wait_until(lambda: os.path.exists(socket), 10, "the %s bus" % kind)
        address = "unix:path=" + socket
        connection = wait_until(lambda: self._connect(address), 10, "the %s bus" % kind)
        return address, connection

    @staticmethod
    def _connect(address):
        try:
            return dbus.bus.BusConnection(address)
        except dbus.exceptions.DBusException:
            return None

    @staticmethod
    def _end(popen):
        if popen.poll() is None:
            popen.terminate()
            try:
                popen.wait(10)
            except subprocess.TimeoutExpired:
                popen.kill()
                popen.wait()

    def with_session_bus(self):
        address, self.session_bus = self._start_bus("session")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        return self

    def with_system_bus(self):
        address, self.system_bus = self._start_bus("system")
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = address
        return self

    def _service(self, args, name, ready):
        process = Process(args, self.env, name)
        self.callback(process.stop)
        if ready:
            process.wait_line(ready, 15)
        return process

    # --- services --------------------------------------------------------------

    def with_fake_bluez(self, *options):
        self.bluez = self._service([DESKSIM_BLUEZ, "--desk", DESK_OPTIONS, *options],
                                   "desksim-bluez", r"ready:")
        return self

    def with_logind(self):
        self.logind = self._service(
            [PYTHON, "-m", "dbusmock", "--system", "--template", "logind"], "logind mock",
            None)  # dbusmock prints nothing when ready: wait for its name instead
        wait_until(lambda: self.system_bus.name_has_owner(LOGIND), 15, "logind on the bus")
        return self

    def with_notifications(self):
        """A notification service (python3-dbusmock) that records every Notify call."""
        self._service([PYTHON, "-m", "dbusmock", "--session", "--template", "notification_daemon"],
                      "notification daemon", None)
        wait_until(lambda: self.session_bus.name_has_owner(NOTIFICATIONS), 15,
                   "the notification service on the bus")
        return self

    def notifications(self):
        """The arguments of every Notify call the notification service has had."""
        daemon = self.session_bus.get_object(NOTIFICATIONS, "/org/freedesktop/Notifications")
        calls = daemon.GetCalls(dbus_interface="org.freedesktop.DBus.Mock")
        return [[_plain(a) for a in args] for _, method, args in calls if method == "Notify"]

    def with_tray(self, host=True):
        """Xvfb, the xcb platform and a StatusNotifierWatcher on the session bus."""
        self.with_display()
        self.watcher = self._service(
            [PYTHON, os.path.join(SUPPORT, "sni-watcher.py")] + ([] if host else ["--no-host"]),
            "sni-watcher", r"\] ready")
        return self

    def with_display(self):
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24",
                                 "-nolisten", "tcp"], pass_fds=(write,),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        os.close(write)
        self.callback(self._end, xvfb)
        with os.fdopen(read) as f:
            display = f.readline().strip()
        assert display, "Xvfb did not start"
        self.env["DISPLAY"] = ":" + display
        self.env["QT_QPA_PLATFORM"] = "xcb"
        return self

    def start_xembed_tray(self):
        """trayer, a tray of the older kind that embeds the icons' X windows."""
        trayer = subprocess.Popen(["trayer", "--SetDockType", "false"], env=self.env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.callback(self._end, trayer)

    def embedded_in_tray(self, window_name):
        """Whether a window of that name sits inside trayer's panel."""
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=self.env, capture_output=True,
                              text=True).stdout
        in_panel = False
        for line in tree.splitlines():
            if '"panel": ("panel" "trayer")' in line:
                in_panel = True
                panel_indent = len(line) - len(line.lstrip())
            elif in_panel and line.strip() and len(line) - len(line.lstrip()) <= panel_indent:
                in_panel = False
            if in_panel and '"%s":' % window_name in line:
                return True
        return False

    def program_windows(self):
        """Names of the program's top-level windows on screen (mapped and viewable)."""
        return sorted(name for _, name in self.program_window_ids())

    def program_window_ids(self):
        """(X window id, name) of the program's top-level windows on screen."""
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=self.env, capture_output=True,
                              text=True).stdout
        top = re.compile(r'^     (0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): \("orvane" "Orvane"\)')
        windows = []
        for line in tree.splitlines():
            match = top.match(line)
            if not match:
                continue
            info = subprocess.run(["xwininfo", "-id", match.group(1)], env=self.env,
                                  capture_output=True, text=True).stdout
            if "Map State: IsViewable" in info:
                windows.append((match.group(1), match.group(2) or ""))
        return windows

    def window_property(self, window, name):
        """xprop's line for one property of a window ("... not found." when it has none)."""
        return subprocess.run(["xprop", "-id", window, name], env=self.env, capture_output=True,
                              text=True).stdout.strip()

    def remember_desk(self, address=DESK, name="Yaasa Desk", **more):
        """A desk the program knows from an earlier connect, in its settings file."""
        folder = os.path.join(self.env["XDG_CONFIG_HOME"], "Orvane")
        os.makedirs(folder, exist_ok=True)
        values = {"lastConnectedDeviceUUID": address, "lastDeviceName": name, **more}
        with open(os.path.join(folder, "defaults.json"), "w") as f:
            json.dump(values, f)
        return self

    # --- the program -----------------------------------------------------------

    def start_orvane(self, name="orvane", args=(), prefix=()):
        """orvane with args, run through the command in prefix if one is given
        (which must exec it, so that the process is orvane's)."""
        process = Process([*prefix, ORVANE, *args], self.env, name)
        self.processes.append(process)
        self.callback(self._check_sanitizers, process)
        self.callback(process.stop)
        return process

    @staticmethod
    def _check_sanitizers(process):
        # The program ends with _Exit, which skips a sanitizer's own exit status;
        # its reports are in the output.
        reports = [line for line in process.output() if re.search(
            r"WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error:", line)]
        if reports:
            raise AssertionError("sanitizer report in %s\n%s" % (process.name,
                                                                  process.transcript()))

    # --- what the services see -------------------------------------------------

    def desk_connected(self):
        desk = self.system_bus.get_object("org.bluez", DESK_PATH)
        return bool(desk.Get("org.bluez.Device1", "Connected", dbus_interface=PROPS))

    def inhibitors(self):
        """logind's list: (what, who, why, mode) of every lock held."""
        manager = self.system_bus.get_object(LOGIND, LOGIND_PATH)
        return [tuple(str(x) for x in i[:4])
                for i in manager.ListInhibitors(dbus_interface=LOGIND_MANAGER)]

    def emit_prepare_for_sleep(self, start):
        manager = self.system_bus.get_object(LOGIND, LOGIND_PATH)
        manager.EmitSignal(LOGIND_MANAGER, "PrepareForSleep", "b", [dbus.Boolean(start)],
                           dbus_interface="org.freedesktop.DBus.Mock")

    def tray_item(self, timeout=20):
        """(bus name, object path) of the one registered tray item."""
        watcher = self.session_bus.get_object("org.kde.StatusNotifierWatcher",
                                              "/StatusNotifierWatcher")

        def registered():
            items = watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems",
                                dbus_interface=PROPS)
            return list(items)

        item = wait_until(registered, timeout, "a registered tray item")[0]
        name, path = item.split("/", 1)
        return name, "/" + path

    def watch_menu_signals(self):
        """A dbus-monitor on the session bus that prints every com.canonical.dbusmenu
        signal, as a shell receives them; count them with menu_signals()."""
        monitor = self._service(
            ["dbus-monitor", "--address", self.env["DBUS_SESSION_BUS_ADDRESS"],
             "type='signal',interface='%s'" % DBUSMENU], "dbus-monitor", None)
        # The monitor's own name on the bus comes first: from then on it listens.
        wait_until(lambda: monitor.find(r"member=NameAcquired"), 15, "dbus-monitor listening")
        return monitor

    @staticmethod
    def menu_signals(monitor, member):
        return sum(1 for text in monitor.output() if "member=%s" % member in text)

    def tray_menu(self):
        name, path = self.tray_item()
        item = self.session_bus.get_object(name, path)
        menu_path = item.Get("org.kde.StatusNotifierItem", "Menu", dbus_interface=PROPS)
        return TrayMenu(self.session_bus.get_object(name, menu_path))


def _plain(value):
    if isinstance(value, dbus.Array):
        return [_plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.Byte)):
        return int(value)
    if isinstance(value, dbus.Dictionary):
        return {_plain(k): _plain(v) for k, v in value.items()}
    return value


class TrayMenu:
    """The tray item's menu as a desktop shell reads and clicks it (dbusmenu)."""

    def __init__(self, proxy):
        self.proxy = proxy

    def _layout(self, parent):
        self.proxy.AboutToShow(dbus.Int32(parent), dbus_interface=DBUSMENU)
        _, node = self.proxy.GetLayout(dbus.Int32(parent), dbus.Int32(1), dbus.Array([], "s"),
                                       dbus_interface=DBUSMENU)
        entries = []
        for child in node[2]:
            ident, props = int(child[0]), {str(k): _plain(v) for k, v in child[1].items()}
            if not props.get("visible", True):
                continue
            entry = {"id": ident, "label": props.get("label", ""),
                     "type": props.get("type", "standard"),
                     "enabled": props.get("enabled", True),
                     "shortcut": "+".join(props["shortcut"][0]) if props.get("shortcut") else ""}
            if props.get("children-display") == "submenu":
                entry["children"] = self._layout(ident)
            entries.append(entry)
        return entries

    def entries(self):
        return self._layout(0)

    def rows(self):
        """The menu as text rows: "---" for a separator, the label, "(disabled)" for an
        entry that cannot be chosen, "[Ctrl+Q]" for its shortcut, and a submenu's
        rows indented beneath it."""

        def render(entries, indent):
            for e in entries:
                if e["type"] == "separator":
                    yield indent + "---"
                    continue
                text = indent + e["label"]
                if not e["enabled"]:
                    text += " (disabled)"
                if e["shortcut"]:
                    text += " [%s]" % e["shortcut"]
                yield text
                yield from render(e.get("children", []), indent + "  ")

        return list(render(self.entries(), ""))

    def click(self, *path):
        """Clicks the entry reached by following the labels in path."""
        entries = self.entries()
        for label in path:
            matches = [e for e in entries if e["label"] == label]
            assert matches, "no menu entry %r among %r" % (label, [e["label"] for e in entries])
            entry = matches[0]
            entries = entry.get("children", [])
        self.proxy.Event(dbus.Int32(entry["id"]), "clicked", dbus.Int32(0),
                         dbus.UInt32(int(time.time()) & 0xFFFFFFFF), dbus_interface=DBUSMENU)
