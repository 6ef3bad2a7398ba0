#!/usr/bin/env python3
"""Known answers of the VLESS encryption 1-RTT exchange with one X25519 key
and fixed randomness, from the wire format alone: X25519, AES-256-GCM and
AES-256-CTR from python3-cryptography, BLAKE3 key derivation from b3sum.
The ML-KEM-768 values (encapsulation key, ciphertext, shared secret) are the
first entry of common/crypto/testdata/mlkem768.txt (seeds d, z, m).

Run once; the output is vectors.txt beside this script.
"""
import os
import subprocess
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives import serialization

HERE = os.path.dirname(os.path.abspath(__file__))


def derive(context: bytes, material: bytes) -> bytes:
    out = subprocess.run(["b3sum", "--derive-key", context.decode("utf-8"), "--no-names", "--raw"],
                         input=material, capture_output=True, check=True).stdout
    return out[:32]


def ctr(key_material: bytes, iv: bytes, data: bytes) -> bytes:
    key = derive(b"VLESS", key_material)
    enc = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    return enc.update(data) + enc.finalize()


def pub_of(priv: bytes) -> bytes:
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def x25519(priv: bytes, pub: bytes) -> bytes:
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(pub))


class Counter:
    def __init__(self, key: bytes):
        self.aead = AESGCM(key)
        self.n = 0

    def seal(self, plain: bytes, nonce: bytes = None) -> bytes:
        if nonce is None:
            self.n += 1
            nonce = self.n.to_bytes(12, "big")
        return self.aead.encrypt(nonce, plain, None)


def mlkem():
    v = {}
    with open(os.path.join(HERE, "../../../../common/crypto/testdata/mlkem768.txt")) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2 and parts[0] not in v:
                v[parts[0]] = bytes.fromhex(parts[1])
    return v


def main():
    kem = mlkem()
    server_priv = bytes([0x07] * 32)
    server_pub = pub_of(server_priv)
    iv = bytes([0x41] * 16)            # client draw 1
    eph_priv = bytes([0x02] * 32)      # client draw 2: the relay key
    # client draw 3: ML-KEM seeds d, z (the vector's); draw 4: epk's key
    epk_priv = bytes([0x03] * 32)
    spk_priv = bytes([0x04] * 32)      # server draw 2 (draw 1: ML-KEM m)
    padding = 40                       # padding text 100-40-40 on both sides
    lines = ["# VLESS encryption 1-RTT, one X25519 key, fixed randomness (make_vectors.py)",
             "server_priv " + server_priv.hex()]
    for mode in ("native", "xorpub", "random"):
        part = pub_of(eph_priv)
        s_last = x25519(eph_priv, server_pub)
        if mode != "native":
            part = ctr(server_pub, iv, part)
        relay = part  # one key: no hash links
        a = Counter(derive(iv, s_last))
        req = iv + relay
        req += a.seal((1232).to_bytes(2, "big"))
        req += a.seal(kem["ek"] + pub_of(epk_priv))
        req += a.seal((padding - 18).to_bytes(2, "big"))
        req += a.seal(bytes(padding - 34))
        reply = a.seal(kem["ct"] + pub_of(spk_priv), b"\xff" * 12)
        lines.append(f"{mode}_request {req.hex()}")
        lines.append(f"{mode}_reply1136 {reply.hex()}")
    with open(os.path.join(HERE, "vectors.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
