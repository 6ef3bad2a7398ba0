#!/usr/bin/env python3
# Known answers for the REALITY session ID and certificate proof, from
# python3-cryptography; run once, the output is pasted into reality_test.cpp.
import hashlib
import hmac
import struct

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

raw = serialization.Encoding.Raw, serialization.PublicFormat.Raw
server_priv = bytes(range(1, 33))
client_priv = bytes(range(101, 133))
random = bytes(range(200, 232))
short_id = bytes.fromhex("0123456789abcdef")
unix = 1765000000
# A hello message: header, version, random, session ID of zeros, a tail.
hello = b"\x01\x00\x00\x4a\x03\x03" + random + b"\x20" + bytes(32) + b"\x00\x02\x13\x01\x01\x00\x00\x05\x00\x00\x00\x01\x00"

server = X25519PrivateKey.from_private_bytes(server_priv)
client = X25519PrivateKey.from_private_bytes(client_priv)
secret = client.exchange(server.public_key())
auth = HKDF(algorithm=hashes.SHA256(), length=32, salt=random[:20], info=b"REALITY").derive(secret)
plain = bytearray(struct.pack(">Q", unix))
plain[0:3] = b"\x01\x08\x02"
plain += short_id
sealed = AESGCM(auth).encrypt(random[20:32], bytes(plain), hello)
ed = Ed25519PrivateKey.from_private_bytes(bytes(range(50, 82))).public_key().public_bytes(*raw)
sig = hmac.new(auth, ed, hashlib.sha512).digest()

print("server_public", server.public_key().public_bytes(*raw).hex())
print("client_public", client.public_key().public_bytes(*raw).hex())
print("hello", hello.hex())
print("auth_key", auth.hex())
print("plain", bytes(plain).hex())
print("sealed", sealed.hex())
print("ed25519_public", ed.hex())
print("signature", sig.hex())
