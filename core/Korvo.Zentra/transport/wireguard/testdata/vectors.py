#!/usr/bin/env python3
# Computes the known-answer values of the WireGuard tests with Python's own
# BLAKE2s and HMAC and the cryptography package, apart from the engine's code.
# Run: python3 vectors.py  (prints the C++ constants used by the tests).
import hashlib, hmac, struct
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

def h(*parts):
    d = hashlib.blake2s()
    for p in parts: d.update(p)
    return d.digest()
def mac(key, data): return hashlib.blake2s(data, key=key, digest_size=16).digest()
def hm(key, data): return hmac.new(key, data, hashlib.blake2s).digest()
def kdf(key, data, n):
    t0 = hm(key, data); out = []; prev = b''
    for i in range(1, n + 1):
        prev = hm(t0, prev + bytes([i])); out.append(prev)
    return out
def raw(pub): return pub.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
def priv(b): return X25519PrivateKey.from_private_bytes(b)
def dh(a, b): return priv(a).exchange(X25519PublicKey.from_public_bytes(b))
def pub(a): return raw(priv(a).public_key())
def aead(k, n, p, ad): return ChaCha20Poly1305(k).encrypt(b'\0' * 4 + struct.pack('<Q', n), p, ad)

def seq(n, seed):
    a = (0xDEAD4BAD * seed) & 0xffffffff; b = 1; out = bytearray()
    for _ in range(n):
        t = (a + b) & 0xffffffff; a = b; b = t; out.append((t >> 24) & 0xff)
    return bytes(out)

def clamp(k):
    k = bytearray(k); k[0] &= 248; k[31] = (k[31] & 127) | 64; return bytes(k)

print('// keyed BLAKE2s-128 (key = seq(16,16)) over seq(n,n)')
for n in (0, 3, 64, 65, 255, 1024):
    print(n, mac(seq(16, 16), seq(n, n)).hex())
print('// HMAC-BLAKE2s')
print(hm(b'key', b'The quick brown fox jumps over the lazy dog').hex())

# The handshake with pinned keys.
si = clamp(bytes(range(1, 33))); sr = clamp(bytes(range(33, 65)))
ei = clamp(bytes(range(65, 97))); er = clamp(bytes(range(97, 129)))
psk = bytes(range(129, 161))
ts = struct.pack('>QI', 1700000000 + (1 << 62), 123456789)
Si, Sr, Ei, Er = pub(si), pub(sr), pub(ei), pub(er)
C = h(b'Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s'); H = h(C, b'WireGuard v1 zx2c4 Jason@zx2c4.com'); H = h(H, Sr)
msg = struct.pack('<II', 1, 0x11223344) + Ei
C = kdf(C, Ei, 1)[0]; H = h(H, Ei)
C, k = kdf(C, dh(ei, Sr), 2); st = aead(k, 0, Si, H); msg += st; H = h(H, st)
C, k = kdf(C, dh(si, Sr), 2); tt = aead(k, 0, ts, H); msg += tt; H = h(H, tt)
msg += mac(h(b'mac1----', Sr), msg); msg += b'\0' * 16
print('initiation', msg.hex())
resp = struct.pack('<III', 2, 0x55667788, 0x11223344) + Er
C = kdf(C, Er, 1)[0]; H = h(H, Er)
C = kdf(C, dh(er, Ei), 1)[0]; C = kdf(C, dh(er, Si), 1)[0]
C, t, k = kdf(C, psk, 3); H = h(H, t); e = aead(k, 0, b'', H); resp += e; H = h(H, e)
resp += mac(h(b'mac1----', Si), resp); resp += b'\0' * 16
print('response', resp.hex())
ti, tr = kdf(C, b'', 2)
pkt = b'\x45' + b'\0' * 15
data = struct.pack('<IIQ', 4, 0x55667788, 0) + aead(ti, 0, pkt, b'')
print('transport', data.hex())
print('public si', Si.hex(), 'sr', Sr.hex())

# AmneziaWG form, from its wire description: the "random" source is the byte
# stream 0, 1, 2, ... across calls.
class Stream:
    def __init__(self): self.n = 0
    def take(self, k):
        out = bytes((self.n + i) & 0xff for i in range(k)); self.n += k; return out
r = Stream()
init = struct.pack('<I', 1) + bytes(range(4, 148))
awg_init = r.take(15) + struct.pack('<I', 1234567) + init[4:]          # s1 15, h1 1234567
tr4 = struct.pack('<IIQ', 4, 7, 9) + bytes(range(32))
pad = r.take(3); x = struct.unpack('<I', r.take(4))[0]                  # s4 3, h4 100-200
awg_transport = pad + struct.pack('<I', 100 + x % 101) + tr4[4:]
print('awg initiation', awg_init.hex())
print('awg transport', awg_transport.hex())
r = Stream()
tag = bytes.fromhex('c0ffee') + r.take(3) + bytes(ord('a') + b % 26 for b in r.take(4)) \
      + bytes(ord('0') + b % 10 for b in r.take(3)) + struct.pack('>I', 0x01020304) + struct.pack('>I', 1700000000)
print('awg tag', tag.hex())
junk = []
for _ in range(2):                                                        # jc 2, jmin 5, jmax 9
    x = struct.unpack('<I', r.take(4))[0]; junk.append(r.take(5 + x % 5))
print('awg junk', ' '.join(j.hex() for j in junk))
