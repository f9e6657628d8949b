"""The program's HomeKit accessory server as a controller on the network meets
it: a controller paired beforehand (its key written into homekit.json) verifies
over TCP, and what an intruder slips into the stream after pair-verify's third
message is never handled; at start only the store's own leftovers beside it are
removed."""
import json
import os
import socket
import struct
import unittest

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from harness import Desktop, wait_until

RUNNING = r"^\[HomeKitBridge\] running$"
CONTROLLER = "program-test-controller"
TARGET_POSITION = "2.10"

# TLV8 types
METHOD, IDENTIFIER, PUBLIC_KEY, ENCRYPTED, STATE, ERROR, SIGNATURE, PERMISSIONS = (
    0, 1, 3, 5, 6, 7, 10, 11)


def tlv(*items):
    out = b""
    for kind, value in items:
        value = bytes([value]) if isinstance(value, int) else value
        for at in range(0, max(len(value), 1), 255):
            part = value[at:at + 255]
            out += bytes([kind, len(part)]) + part
    return out


def untlv(data):
    items, at, last = {}, 0, None
    while at + 2 <= len(data):
        kind, size = data[at], data[at + 1]
        value = data[at + 2:at + 2 + size]
        items[kind] = items[kind] + value if kind == last and kind in items else value
        last, at = kind, at + 2 + size
    return items


def hkdf(key, salt, info):
    return HKDF(hashes.SHA512(), 32, salt.encode(), info.encode()).derive(key)


def raw(public_key):
    return public_key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def request(method, target, body=b"", kind="application/pairing+tlv8"):
    head = "%s %s HTTP/1.1\r\nHost: orvane\r\n" % (method, target)
    if body or method != "GET":
        head += "Content-Type: %s\r\nContent-Length: %d\r\n" % (kind, len(body))
    return head.encode() + b"\r\n" + body


def read_response(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise AssertionError("connection closed before a response")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        body += sock.recv(4096)
    return int(head.split(b" ")[1]), body[:length], body[length:]


def listening_ports(pid):
    """TCP ports the process listens on, from /proc."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("tcp", "tcp6"):
        with open("/proc/%d/net/%s" % (pid, table)) as f:
            for row in f.readlines()[1:]:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return sorted(ports)


class Controller:
    def __init__(self):
        self.key = Ed25519PrivateKey.generate()

    def pairing(self):
        return {"controller": CONTROLLER, "publicKey": raw(self.key.public_key()).hex(),
                "admin": True}

    def verify_until_m3(self, sock):
        """Pair-verify M1 and M2; returns M3's request and the session's shared secret."""
        ephemeral = X25519PrivateKey.generate()
        mine = raw(ephemeral.public_key())
        sock.sendall(request("POST", "/pair-verify", tlv((STATE, 1), (PUBLIC_KEY, mine))))
        status, body, _ = read_response(sock)
        m2 = untlv(body)
        assert status == 200 and ERROR not in m2, (status, m2)
        theirs = m2[PUBLIC_KEY]
        shared = ephemeral.exchange(X25519PublicKey.from_public_bytes(theirs))
        session = hkdf(shared, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info")
        ChaCha20Poly1305(session).decrypt(b"\0\0\0\0PV-Msg02", m2[ENCRYPTED], None)
        signature = self.key.sign(mine + CONTROLLER.encode() + theirs)
        inner = tlv((IDENTIFIER, CONTROLLER.encode()), (SIGNATURE, signature))
        sealed = ChaCha20Poly1305(session).encrypt(b"\0\0\0\0PV-Msg03", inner, None)
        return request("POST", "/pair-verify", tlv((STATE, 3), (ENCRYPTED, sealed))), shared


class Session:
    """An encrypted session after a complete pair-verify."""

    def __init__(self, port, controller):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        m3, shared = controller.verify_until_m3(self.sock)
        self.sock.sendall(m3)
        status, body, _ = read_response(self.sock)
        assert status == 200 and untlv(body).get(STATE) == b"\x04", (status, body)
        self.read = ChaCha20Poly1305(hkdf(shared, "Control-Salt", "Control-Read-Encryption-Key"))
        self.write = ChaCha20Poly1305(hkdf(shared, "Control-Salt", "Control-Write-Encryption-Key"))
        self.sent = self.received = 0
        self.buffer = b""

    def ask(self, data):
        for at in range(0, len(data), 1024):
            part = data[at:at + 1024]
            aad = struct.pack("<H", len(part))
            nonce = b"\0\0\0\0" + struct.pack("<Q", self.sent)
            self.sent += 1
            self.sock.sendall(aad + self.write.encrypt(nonce, part, aad))
        plain = b""
        while True:
            while len(self.buffer) >= 2:
                size = struct.unpack("<H", self.buffer[:2])[0]
                if len(self.buffer) < 2 + size + 16:
                    break
                nonce = b"\0\0\0\0" + struct.pack("<Q", self.received)
                self.received += 1
                plain += self.read.decrypt(nonce, self.buffer[2:2 + size + 16], self.buffer[:2])
                self.buffer = self.buffer[2 + size + 16:]
            if b"\r\n\r\n" in plain:
                head, _, body = plain.partition(b"\r\n\r\n")
                lengths = [int(l.split(b":")[1]) for l in head.split(b"\r\n")
                           if l.lower().startswith(b"content-length:")]
                if len(body) >= (lengths[0] if lengths else 0):
                    return int(head.split(b" ")[1]), body
            chunk = self.sock.recv(4096)
            assert chunk, "session closed"
            self.buffer += chunk

    def close(self):
        self.sock.close()


class HomeKit(unittest.TestCase):
    def start_program(self, desktop, controller, beside=()):
        with open(os.path.join(desktop.env["XDG_CONFIG_HOME"], "Orvane", "defaults.json"),
                  "w") as f:
            json.dump({"homeKitEnabled": True}, f)
        folder = os.path.join(desktop.env["XDG_DATA_HOME"], "Orvane")
        os.makedirs(folder, exist_ok=True)
        self.store = os.path.join(folder, "homekit.json")
        with open(self.store, "w") as f:
            json.dump({"deviceId": "0A:1B:2C:3D:4E:5F", "privateKey": os.urandom(32).hex(),
                       "configNumber": 1, "pairings": [controller.pairing()]}, f)
        for name in beside:
            with open(os.path.join(folder, name), "w") as f:
                f.write("a copy of " + name)
        orvane = desktop.start_orvane()
        orvane.wait_line(RUNNING, 30)
        ports = wait_until(lambda: listening_ports(orvane.pid), 10, "the accessory server")
        self.assertEqual(len(ports), 1, ports)
        return orvane, ports[0]

    def target_position(self, port, controller):
        session = Session(port, controller)
        status, body = session.ask(request("GET", "/characteristics?id=" + TARGET_POSITION))
        session.close()
        self.assertEqual(status, 200)
        return json.loads(body)["characteristics"][0]["value"]

    def test_start_removes_a_stray_temporary_and_keeps_the_users_copies(self):
        controller = Controller()
        with Desktop() as desktop:
            desktop.with_session_bus()
            os.makedirs(os.path.join(desktop.env["XDG_CONFIG_HOME"], "Orvane"))
            kept = ["homekit.json.backup", "homekit.json.orig01", "homekit.json.ZZZZZZ"]
            stray = "homekit.json.tmp-a1B2c3"
            orvane, port = self.start_program(desktop, controller, kept + [stray])
            folder = os.path.dirname(self.store)
            orvane.wait_line(r"^\[hap\] removed a pairing store temporary left behind: .*/" +
                             stray.replace(".", r"\.") + "$")
            for name in kept:
                with open(os.path.join(folder, name)) as f:
                    self.assertEqual(f.read(), "a copy of " + name)
            self.assertEqual(sorted(n for n in os.listdir(folder) if n.startswith("homekit.json")),
                             sorted(kept + ["homekit.json"]))
            self.assertIsNotNone(self.target_position(port, controller))  # the store still serves

    def test_plaintext_after_pair_verify_m3_is_never_handled(self):
        controller = Controller()
        with Desktop() as desktop:
            desktop.with_session_bus()
            os.makedirs(os.path.join(desktop.env["XDG_CONFIG_HOME"], "Orvane"))
            orvane, port = self.start_program(desktop, controller)
            before = self.target_position(port, controller)

            intruder = Ed25519PrivateKey.generate()
            add_admin = tlv((STATE, 1), (METHOD, 3), (IDENTIFIER, b"intruder"),
                            (PUBLIC_KEY, raw(intruder.public_key())), (PERMISSIONS, 1))
            write = json.dumps({"characteristics": [
                {"aid": 2, "iid": 10, "value": 77 if before != 77 else 23}]}).encode()
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            m3, _ = controller.verify_until_m3(sock)
            sock.sendall(m3 + request("POST", "/pairings", add_admin) +
                         request("PUT", "/characteristics", write, "application/hap+json"))
            status, body, rest = read_response(sock)
            self.assertEqual((status, untlv(body).get(STATE)), (200, b"\x04"))
            # The server ends the connection after M4 and answers nothing else.
            while True:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                rest += chunk
            sock.close()
            self.assertEqual(rest, b"")

            with open(self.store) as f:
                self.assertEqual([p["controller"] for p in json.load(f)["pairings"]],
                                 [CONTROLLER])
            self.assertEqual(self.target_position(port, controller), before)
            self.assertIsNone(orvane.find(r"intruder"))


if __name__ == "__main__":
    unittest.main()
