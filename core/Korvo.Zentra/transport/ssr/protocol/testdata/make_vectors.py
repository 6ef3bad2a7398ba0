#!/usr/bin/env python3
"""Known-answer vectors of the ShadowsocksR obfuscations and protocols,
computed from the wire formats with Python's own hashlib, hmac, zlib and the
cryptography package, under fixed random sources and a fixed clock:

  cryptographic bytes: byte j of the stream is (7 j + 3) mod 256;
  fast numbers:        draw k (from 0) is (k + 1) * 0x9E3779B97F4A7C15 mod 2^64;
  clock:               1700000000.

Run: python3 make_vectors.py > vectors.inc
"""
import base64
import hashlib
import hmac
import struct
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

M64 = (1 << 64) - 1
NOW = 1700000000


class Source:
    def __init__(self):
        self.j = 0
        self.k = 0

    def crypto(self, n):
        out = bytes(((self.j + i) * 7 + 3) & 0xFF for i in range(n))
        self.j += n
        return out

    def fast(self):
        self.k += 1
        return (self.k * 0x9E3779B97F4A7C15) & M64

    def intn(self, n):
        return self.fast() % n


class XorShift:
    def __init__(self):
        self.s = [0, 0]

    def next(self):
        x, y = self.s
        self.s[0] = y
        x ^= (x << 23) & M64
        self.s[1] = x ^ y ^ (x >> 17) ^ (y >> 26)
        return (self.s[1] + y) & M64

    def init_bin(self, b):
        b = (bytes(b) + bytes(16))[:16]
        self.s = [int.from_bytes(b[:8], "little"), int.from_bytes(b[8:16], "little")]

    def init_bin_len(self, b, length):
        b = bytearray((bytes(b) + bytes(16))[:16])
        b[0:2] = (length & 0xFFFF).to_bytes(2, "little")
        self.init_bin(b)
        for _ in range(4):
            self.next()


def evp_kdf(password, size):
    out, prev = b"", b""
    while len(out) < size:
        prev = hashlib.md5(prev + password).digest()
        out += prev
    return out[:size]


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    i = j = 0
    out = bytearray()
    for c in data:
        i = (i + 1) & 0xFF
        j = (j + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
        out.append(c ^ s[(s[i] + s[j]) & 0xFF])
    return bytes(out)


def aes_block(user_key, salt, block):
    key = evp_kdf(base64.b64encode(user_key) + salt, 16)
    enc = Cipher(algorithms.AES(key), modes.CBC(bytes(16))).encryptor()
    return enc.update(block) + enc.finalize()


def hm(key, data, algo):
    return hmac.new(key, data, algo).digest()


KEY = bytes(range(16))
IV = bytes(range(0xA0, 0xB0))
WRITES = [bytes([1, 127, 0, 0, 1, 0, 80]), b"hello, world", bytes((i * 13) & 0xFF for i in range(600))]
DATAGRAM = bytes([1, 127, 0, 0, 1, 0, 53]) + b"ping"


def head_size(p):
    if len(p) < 2:
        return 30
    return {1: 7, 3: p[1] + 4, 4: 19}.get(p[0] & 7, 30)


class Auth:
    """The adapter's first connection identity."""

    def __init__(self, src):
        self.client_id = src.crypto(4)
        self.conn_id = src.intn(0x1000000) + 1

    def plain(self):
        return struct.pack("<I", NOW) + self.client_id + struct.pack("<I", self.conn_id)


def data_length(src, p):
    return min(head_size(p) + src.intn(32), len(p))


def pad_field(r, big_endian):
    if r < 128:
        return bytes([r + 1])
    return b"\xff" + struct.pack(">H" if big_endian else "<H", r + 3)


def sha1_v4():
    src = Source()
    auth = Auth(src)
    out = []
    for w in WRITES:
        b = b""
        if not out:
            n = data_length(src, w)
            size = n + 12
            r = 0 if size > 1200 else src.intn(256) if size > 400 else src.intn(512)
            c = n + r + (29 if r < 128 else 31)
            ln = struct.pack(">H", c)
            h = ln + struct.pack("<I", zlib.crc32(ln + b"auth_sha1_v4" + KEY))
            h += pad_field(r, True) + src.crypto(r) + auth.plain() + w[:n]
            h += hm(IV + KEY, h, hashlib.sha1)[:10]
            b, w = h, w[n:]
        while w:
            m = w[:8100]
            w = w[8100:]
            r = 0 if len(m) > 1200 else src.intn(256) if len(m) > 400 else src.intn(512)
            ln = struct.pack(">H", len(m) + r + (9 if r < 128 else 11))
            ch = ln + struct.pack("<H", zlib.crc32(ln) & 0xFFFF) + pad_field(r, True) + src.crypto(r) + m
            b += ch + struct.pack("<I", zlib.adler32(ch))
        out.append(b)
    return out


def aes128(salt, algo, param_id, param_key):
    src = Source()
    user_id = struct.pack("<I", param_id)
    user_key = algo(param_key).digest()
    auth = Auth(src)
    overhead = 9
    pack_id = 1
    out = []
    for w in WRITES:
        total = len(w)
        b = b""
        if not out:
            n = data_length(src, w)
            r = src.intn(1024) if n <= 400 else src.intn(512)
            check = bytes([src.intn(256)])
            h = check + hm(IV + KEY, check, algo)[:6]
            block = aes_block(user_key, salt, auth.plain() + struct.pack("<HH", n + r + 35, r))
            h += user_id + block + hm(IV + KEY, user_id + block, algo)[:4]
            h += src.crypto(r) + w[:n]
            h += hm(user_key, h, algo)[:4]
            b, w = h, w[n:]
        while w:
            m = w[:8100]
            w = w[8100:]
            if total >= 32768 - overhead or len(m) == 1451:
                r = 0
            elif len(m) < 1451:
                r = src.intn(1451 - len(m))
            elif len(m) < 2911:
                r = src.intn(2911 - len(m))
            else:
                r = src.intn(32)
            k = user_key + struct.pack("<I", pack_id)
            pack_id += 1
            ln = struct.pack("<H", len(m) + r + (9 if r < 128 else 11))
            ch = ln + hm(k, ln, algo)[:2] + pad_field(r, False) + src.crypto(r) + m
            b += ch + hm(k, ch, algo)[:4]
        out.append(b)
    dg = DATAGRAM + user_id
    out.append(dg + hm(user_key, dg, algo)[:4])
    return out


def chain_b_lists(key):
    g = XorShift()
    g.init_bin(key)
    l1 = sorted(g.next() % 2340 % 2040 % 1440 for _ in range(g.next() % 8 + 4))
    l2 = sorted(g.next() % 2340 % 2040 % 1440 for _ in range(g.next() % 16 + 8))
    return l1, l2


def chain_tail(size, g):
    if size > 1300:
        return g.next() % 31
    if size > 900:
        return g.next() % 127
    if size > 400:
        return g.next() % 521
    return g.next() % 1021


def chain_rand_a(size, hsh, g, _o, _lists):
    if size > 1440:
        return 0
    g.init_bin_len(hsh, size)
    return chain_tail(size, g)


def chain_rand_b(size, hsh, g, overhead, lists):
    if size >= 1440:
        return 0
    g.init_bin_len(hsh, size)
    need = size + overhead
    l1, l2 = lists
    lo = next((i for i, v in enumerate(l1) if v >= need), len(l1))
    pos = lo + g.next() % len(l1)
    if pos < len(l1):
        return l1[pos] - need
    lo2 = next((i for i, v in enumerate(l2) if v >= need), len(l2))
    pos2 = lo2 + g.next() % len(l2)
    if pos2 < len(l2):
        return l2[pos2] - need
    if pos2 < lo2 + len(l2) - 1:
        return 0
    return chain_tail(size, g)


def chain(salt, rand_len, param_id, param_key):
    src = Source()
    user_id = struct.pack("<I", param_id)
    user_key = param_key
    overhead = 4
    lists = chain_b_lists(KEY)
    auth = Auth(src)
    g = XorShift()
    state = {"pack": 1}
    out = []

    def pack(m, last, enc):
        e = enc.send(m) if m else b""
        k = user_key + struct.pack("<I", state["pack"])
        state["pack"] += 1
        ln = struct.pack("<H", len(m) ^ struct.unpack("<H", last[14:16])[0])
        r = rand_len(len(m), last, g, overhead, lists)
        if not m:
            body = src.crypto(r)
        elif r == 0:
            body = e
        else:
            s = (g.next() % 8589934609) % r
            body = src.crypto(s) + e + src.crypto(r - s)
        h = hm(k, ln + body, hashlib.md5)
        return ln + body + h[:2], h

    def rc4_stream(key):
        data = b""
        pos = 0
        # A generator that keeps one RC4 key stream across chunks.
        stream = rc4(key, bytes(65536))
        while True:
            m = yield data
            data = bytes(a ^ b for a, b in zip(m, stream[pos:pos + len(m)]))
            pos += len(m)

    enc = None
    last = None
    for w in WRITES:
        b = b""
        if not out:
            n = data_length(src, w)
            rnd = src.crypto(4)
            last = hm(IV + KEY, rnd, hashlib.md5)
            enc = rc4_stream(evp_kdf(base64.b64encode(user_key) + base64.b64encode(last), 16))
            next(enc)
            uid = struct.pack("<I", struct.unpack("<I", user_id)[0] ^ struct.unpack("<I", last[8:12])[0])
            block = aes_block(user_key, salt, auth.plain() + struct.pack("<HH", overhead, 0))
            server_hash = hm(user_key, uid + block, hashlib.md5)
            b = rnd + last[:8] + uid + block + server_hash[:4]
            ch, last = pack(w[:n], last, enc)
            b += ch
            w = w[n:]
        while w:
            ch, last = pack(w[:2800], last, enc)
            b += ch
            w = w[2800:]
        out.append(b)
    a = src.crypto(3)
    h = hm(KEY, a, hashlib.md5)
    g2 = XorShift()
    g2.init_bin(h)
    r = g2.next() % 127
    dg = rc4(evp_kdf(base64.b64encode(user_key) + base64.b64encode(h), 16), DATAGRAM) + src.crypto(r) + a
    dg += struct.pack("<I", struct.unpack("<I", user_id)[0] ^ struct.unpack("<I", h[:4])[0])
    out.append(dg + hm(user_key, dg, hashlib.md5)[:1])
    return out


def tls_ticket():
    """ClientHello with the first write held, a server flight, the finishing flight."""
    src = Source()
    client_id = src.crypto(32)

    def d(data):
        return hm(KEY + client_id, data, hashlib.sha1)[:10]

    held = b"\x17\x03\x03" + struct.pack(">H", len(WRITES[0])) + WRITES[0]
    body = b"\x03\x03" + struct.pack(">I", NOW) + src.crypto(18)
    body += d(body[2:24]) + b"\x20" + client_id
    body += bytes.fromhex("001cc02bc02fcca9cca8cc14cc13c00ac014c009c013009c0035002f000a") + b"\x01\x00"
    hosts = "cdn.example.com,img.example.com".split(",")
    host = hosts[src.intn(len(hosts))].encode()
    hl = len(host)
    ext = bytes.fromhex("ff01000100") + b"\x00\x00" + struct.pack(">HHBH", hl + 5, hl + 3, 0, hl) + host
    ext += bytes.fromhex("00170000")
    t = 16 * (8 + src.intn(17))
    ext += b"\x00\x23" + struct.pack(">H", t) + src.crypto(t)
    ext += bytes.fromhex("000d0016001406010603050105030401040303010303020102 03".replace(" ", ""))
    ext += bytes.fromhex("000500050100000000")
    ext += bytes.fromhex("00120000")
    ext += bytes.fromhex("75500000")
    ext += bytes.fromhex("000b00020100")
    ext += bytes.fromhex("000a0006000400170018")
    body += struct.pack(">H", len(ext)) + ext
    hello = b"\x16\x03\x01" + struct.pack(">H", len(body) + 4) + b"\x01\x00" + struct.pack(">H", len(body)) + body
    server = bytes.fromhex("160303005b0200005703 03".replace(" ", "")) + bytes(range(50, 72))
    server += d(server[11:33]) + bytes(40)
    server += d(server)
    fin = bytes.fromhex("1403030001011603030020") + src.crypto(22)
    fin += d(fin) + held
    return [hello, server, fin]


def xorshift_examples():
    g = XorShift()
    g.init_bin(bytes([1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0]))
    first = g.next()
    g.init_bin_len(bytes(16), 0x0123)
    after = g.next()
    return first, after


def main():
    def emit(name, blobs):
        print(f"// {name}")
        print(f"inline const std::vector<std::string> k{name}{{")
        for b in blobs:
            print(f'    "{b.hex()}",')
        print("};")

    print("// Generated by make_vectors.py; do not edit.")
    first, after = xorshift_examples()
    print(f"inline constexpr std::uint64_t kXorShiftFirst = {first}ULL;")
    print(f"inline constexpr std::uint64_t kXorShiftAfterLength = {after}ULL;")
    l1, l2 = chain_b_lists(KEY)
    print("inline const std::vector<int> kChainBList1{" + ", ".join(map(str, l1)) + "};")
    print("inline const std::vector<int> kChainBList2{" + ", ".join(map(str, l2)) + "};")
    emit("AuthSHA1V4", sha1_v4())
    emit("AuthAES128MD5", aes128(b"auth_aes128_md5", hashlib.md5, 1234, b"user-key"))
    emit("AuthAES128SHA1", aes128(b"auth_aes128_sha1", hashlib.sha1, 1234, b"user-key"))
    emit("AuthChainA", chain(b"auth_chain_a", chain_rand_a, 1234, b"user-key"))
    emit("AuthChainB", chain(b"auth_chain_b", chain_rand_b, 1234, b"user-key"))
    emit("TLS12Ticket", tls_ticket())


main()
