#!/usr/bin/env python3
"""A raw WebSocket client for the engine's WebSocket carrier: it builds its
frames by hand (fragments, control frames between them, unknown opcodes,
frames no client library would send) and carries a VLESS request for GET /big
to the web server. Prints one JSON object: each check's name and what came."""

import base64
import hashlib
import json
import os
import socket
import ssl
import struct
import sys
import uuid

PORT, WEB, UUID = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def connect():
    raw = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    s = ctx.wrap_socket(raw, server_hostname="localhost")
    s.settimeout(10)
    return s


def take(s, n):
    b = b""
    while len(b) < n:
        d = s.recv(n - len(b))
        if not d:
            break
        b += d
    return b


def head(s):
    b = b""
    while b"\r\n\r\n" not in b:
        d = s.recv(1)
        if not d:
            break
        b += d
    return b.decode(errors="replace")


def rest(s):
    out = b""
    try:
        while True:
            d = s.recv(65536)
            if not d:
                break
            out += d
    except OSError:
        pass
    return out


def frame(op, payload, fin=True, length=None):
    b = bytes([(0x80 if fin else 0) | op])
    n = len(payload) if length is None else length
    if n < 126:
        b += bytes([0x80 | n])
    elif n < 65536:
        b += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        b += bytes([0x80 | 127]) + struct.pack(">Q", n)
    key = os.urandom(4)
    return b + key + bytes(c ^ key[i % 4] for i, c in enumerate(payload))


def read_frame(s):
    h = take(s, 2)
    if len(h) < 2:
        return None
    n = h[1] & 127
    if n == 126:
        n = struct.unpack(">H", take(s, 2))[0]
    elif n == 127:
        n = struct.unpack(">Q", take(s, 8))[0]
    if h[1] & 128:
        take(s, 4)
    return h[0], h[1] & 128, take(s, n)


def whole(data):
    """Whether `data` holds the VLESS response header and a whole HTTP reply."""
    at = data.find(b"\r\n\r\n")
    if at < 0:
        return False
    for line in data[:at].split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            return len(data) - at - 4 >= int(line.split(b":")[1])
    return False


def read_all(s, close_when_whole=False):
    """Data payloads joined, the control frames seen, how the stream ended.
    With `close_when_whole` the client closes once the reply is whole."""
    data, control = b"", []
    while True:
        if close_when_whole and whole(data):
            close_when_whole = False
            s.sendall(frame(8, struct.pack(">H", 1000)))
        try:
            f = read_frame(s)
        except OSError as e:
            return data, control, "error " + str(e)
        if f is None:
            return data, control, "eof"
        op = f[0] & 15
        if op in (0, 1, 2):
            data += f[2]
            continue
        control.append([f[0], f[1], f[2].hex()])
        if op == 8:
            return data, control, "close"


def upgrade(extra="", key=True, upgrade_value="websocket", path="/ws"):
    s = connect()
    k = base64.b64encode(os.urandom(16)).decode()
    lines = f"GET {path} HTTP/1.1\r\nHost: localhost\r\nUpgrade: {upgrade_value}\r\nConnection: Upgrade\r\n"
    if key:
        lines += f"Sec-WebSocket-Key: {k}\r\nSec-WebSocket-Version: 13\r\n"
    s.sendall((lines + extra + "\r\n").encode())
    return s, head(s), k


def vless():
    return (b"\x00" + uuid.UUID(UUID).bytes + b"\x00\x01" + struct.pack(">H", WEB) + b"\x01\x7f\x00\x00\x01" +
            b"GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")


def body(data):
    """The web server's body behind the VLESS response header and the HTTP head."""
    if not data.startswith(b"\x00\x00"):
        return {"vless": data[:2].hex()}
    at = data.find(b"\r\n\r\n")
    b = data[at + 4:] if at >= 0 else b""
    return {"status": data[2:data.find(b"\r\n")].decode(errors="replace"), "size": len(b),
            "sha256": hashlib.sha256(b).hexdigest()}


out = {}

# The handshake: the answer's status line, header names and accept value.
s, h, k = upgrade()
out["answer"] = h
out["accept_ok"] = base64.b64encode(hashlib.sha1(k.encode() + GUID).digest()).decode() in h

# A ping answered with its payload; a pong and an empty ping.
s.sendall(frame(9, b"are you there"))
f = read_frame(s)
out["pong"] = [f[0], f[1], f[2].decode()]
s.sendall(frame(10, b"unasked") + frame(9, b""))
f = read_frame(s)
out["pong_empty"] = [f[0], f[1], f[2].hex()]

# The request in three fragments with a ping, and a frame of an unknown
# opcode, between them; the reply comes whole, then the server's close once
# the client has not closed for its grace period.
req = vless()
s.sendall(frame(2, req[:10], fin=False) + frame(9, b"mid") + frame(0, req[10:30], fin=False) +
          frame(3, b"reserved opcode") + frame(0, req[30:]))
data, control, end = read_all(s)
out["fragments"] = {**body(data), "control": control, "end": end}
s.close()

# Close frames: each code echoed, an empty one answered empty, then the
# connection ends.
for name, payload in (("close_1000", struct.pack(">H", 1000)), ("close_1001", struct.pack(">H", 1001) + b"bye"),
                      ("close_empty", b"")):
    s, _, _ = upgrade()
    s.sendall(frame(8, payload))
    f = read_frame(s)
    out[name] = {"frame": [f[0], f[1], f[2].hex()], "after": rest(s).hex()}
    s.close()

# A peer's bad input ends the stream: a control frame over 125 bytes, a
# length with its top bit set.
for name, bad in (("long_ping", frame(9, b"x" * 126)), ("length_top_bit", b"\x82\xff\x80" + b"\x00" * 11)):
    s, _, _ = upgrade()
    s.sendall(bad)
    data, control, end = read_all(s)
    out[name] = {"data": len(data), "end": end}
    s.close()

# The HTTP-upgrade variant: no key, no accept, the bare stream after it.
s, h, _ = upgrade(key=False)
out["raw_answer"] = h
s.sendall(vless())
out["raw"] = body(rest(s))
s.close()

# "WebSocket" in another case without a key is no raw request: framed, with
# the accept value of the empty key.
s, h, _ = upgrade(key=False, upgrade_value="WebSocket")
out["other_case_answer"] = h
out["empty_key_accept"] = base64.b64encode(hashlib.sha1(b"\x00" * 24 + GUID).digest()).decode()
s.sendall(frame(2, vless()))
data, control, end = read_all(s, close_when_whole=True)
out["other_case"] = {**body(data), "control": control, "end": end}
s.close()

# Early data in "Sec-WebSocket-Protocol", base64url without padding and in
# the standard alphabet with padding; no protocol is named in the answer.
# The client closes once the reply is whole: the server echoes its close.
for name, text in (("early_url", base64.urlsafe_b64encode(vless()).decode().rstrip("=")),
                   ("early_std", base64.b64encode(vless()).decode())):
    s, h, _ = upgrade(extra=f"Sec-WebSocket-Protocol: {text}\r\n")
    data, control, end = read_all(s, close_when_whole=True)
    out[name] = {**body(data), "control": control, "end": end,
                 "protocol_named": "sec-websocket-protocol" in h.lower()}
    s.close()

# Failed upgrades: another path, and the WebSocket path without an upgrade.
for name, req in (("other_path", "GET /other HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\nSec-WebSocket-Version: 13\r\n\r\n"),
                  ("no_upgrade", "GET /ws HTTP/1.1\r\nHost: x\r\n\r\n")):
    s = connect()
    s.sendall(req.encode())
    out[name] = rest(s).decode(errors="replace")
    s.close()

print(json.dumps(out))
