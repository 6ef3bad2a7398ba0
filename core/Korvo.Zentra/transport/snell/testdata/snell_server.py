#!/usr/bin/env python3
"""A Snell server (version 2 and its stream reuse) for the engine tests.

Written from the server's side of the format: a salt per direction, the
Argon2id sub-key (3 passes, 8 KiB, 1 lane, 32 bytes, the first 16 used),
AES-128-GCM chunks (sealed length, sealed payload, little-endian nonce
counter), the request header, the one-byte reply, and the end marks of a
reused stream (a chunk announcing length 0).

    snell_server.py PSK

Listens on a free port of 127.0.0.1 and prints "port N"; then, one line
each, as they happen:
    accept C               a TCP connection (C counts from 1)
    request C R HOST:PORT  request R on connection C
    end C R zero-chunk     the client ended request R with the end mark
    end C R fin            the client's TCP stream ended instead
    marked C R             our end mark of request R went out
Runs until its parent goes.
"""
import ctypes
import os
import socket
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

_argon2 = ctypes.CDLL("libargon2.so.1")
_argon2.argon2id_hash_raw.argtypes = [ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_char_p,
                                      ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
                                      ctypes.c_size_t]
_print_lock = threading.Lock()


def say(line):
    with _print_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def subkey(psk, salt):
    out = ctypes.create_string_buffer(32)
    rc = _argon2.argon2id_hash_raw(3, 8, 1, psk, len(psk), salt, len(salt), out, 32)
    if rc != 0:
        raise RuntimeError("argon2 failed: %d" % rc)
    return out.raw[:16]


class Eof(Exception):
    pass


def read_exact(sock, n):
    b = b""
    while len(b) < n:
        got = sock.recv(n - len(b))
        if not got:
            raise Eof()
        b += got
    return b


class Reader:
    """The client-to-server half: chunks; None is the end mark."""

    def __init__(self, sock, psk):
        self.sock = sock
        self.aead = AESGCM(subkey(psk, read_exact(sock, 16)))
        self.nonce = 0
        self.ahead = b""

    def _open(self, sealed):
        plain = self.aead.decrypt(self.nonce.to_bytes(12, "little"), sealed, None)
        self.nonce += 1
        return plain

    def chunk(self):
        n = struct.unpack(">H", self._open(read_exact(self.sock, 18)))[0] & 0x3FFF
        if n == 0:
            return None
        return self._open(read_exact(self.sock, n + 16))

    def read(self, n):
        """Exactly n bytes of payload; an end mark inside them is an error."""
        while len(self.ahead) < n:
            c = self.chunk()
            if c is None:
                raise Eof()
            self.ahead += c
        out, self.ahead = self.ahead[:n], self.ahead[n:]
        return out


class Writer:
    def __init__(self, sock, psk):
        self.sock = sock
        salt = os.urandom(16)
        self.aead = AESGCM(subkey(psk, salt))
        self.nonce = 0
        self.lock = threading.Lock()
        sock.sendall(salt)

    def _seal(self, plain):
        sealed = self.aead.encrypt(self.nonce.to_bytes(12, "little"), plain, None)
        self.nonce += 1
        return sealed

    def write(self, data):
        with self.lock:
            if not data:
                self.sock.sendall(self._seal(b"\0\0"))
                return
            for at in range(0, len(data), 0x3FFF):
                piece = data[at:at + 0x3FFF]
                self.sock.sendall(self._seal(struct.pack(">H", len(piece))) + self._seal(piece))


def serve(conn, cid, psk):
    try:
        reader = Reader(conn, psk)
        writer = Writer(conn, psk)
        rid = 0
        while True:
            try:
                head = reader.read(3)
            except Eof:
                return
            if head[0] != 1 or head[2] != 0:
                return
            rid += 1
            host = reader.read(reader.read(1)[0]).decode()
            port = struct.unpack(">H", reader.read(2))[0]
            say("request %d %d %s:%d" % (cid, rid, host, port))
            up = socket.create_connection((host, port))
            writer.write(b"\0")  # the reply byte
            pending, reader.ahead = reader.ahead, b""
            if pending:
                up.sendall(pending)
            ended = {}

            def upstream():
                try:
                    while True:
                        c = reader.chunk()
                        if c is None:
                            ended["how"] = "zero-chunk"
                            break
                        up.sendall(c)
                except Eof:
                    ended["how"] = "fin"
                except OSError:
                    ended["how"] = "error"
                say("end %d %d %s" % (cid, rid, ended["how"]))
                try:
                    up.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

            t = threading.Thread(target=upstream, daemon=True)
            t.start()
            while True:
                data = up.recv(65536)
                if not data:
                    break
                writer.write(data)
            t.join()
            up.close()
            if head[1] != 5 or ended["how"] != "zero-chunk":
                return
            writer.write(b"")
            say("marked %d %d" % (cid, rid))
    except (OSError, Eof):
        pass
    finally:
        conn.close()


def watch_parent():
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


def main():
    psk = sys.argv[1].encode()
    threading.Thread(target=watch_parent, daemon=True).start()
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.bind(("127.0.0.1", 0))
    ls.listen(16)
    say("port %d" % ls.getsockname()[1])
    cid = 0
    while True:
        conn, _ = ls.accept()
        cid += 1
        say("accept %d" % cid)
        threading.Thread(target=serve, args=(conn, cid, psk), daemon=True).start()


if __name__ == "__main__":
    main()
