// Computes the known answers of method_test.cpp outside the engine's code:
// node with @noble/hashes and @noble/ciphers 2.4.0 from npm, node's own crypto.
import crypto from 'node:crypto';
import { blake3 } from '@noble/hashes/blake3.js';
import { chacha8, _poly1305_aead, xchacha20poly1305, hchacha } from '@noble/ciphers/chacha.js';
const hex = (u) => Buffer.from(u).toString('hex');
const seq = (n, from) => Uint8Array.from({ length: n }, (_, i) => (from + i) & 0xff);
const cat = (...a) => Buffer.concat(a.map((x) => Buffer.from(x)));
const derive = (ctx, m, n) => blake3(m, { context: new TextEncoder().encode(ctx), dkLen: n });
const sub = (k, s) => derive('shadowsocks 2022 session subkey', cat(k, s), k.length);
const u16 = (v) => Buffer.from([v >> 8, v & 255]);
const u64 = (v) => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(v)); return b; };
const nonce = (i) => { const b = Buffer.alloc(12); b[0] = i; return b; };
function aead(kind, key, n, pt) {
  if (kind === 'chacha8') return Buffer.from(_poly1305_aead(chacha8)(key, n).encrypt(pt));
  const name = kind === 'gcm' ? `aes-${key.length * 8}-gcm` : kind === 'ccm' ? `aes-${key.length * 8}-ccm` : 'chacha20-poly1305';
  const c = crypto.createCipheriv(name, key, n, { authTagLength: 16 });
  if (kind === 'ccm') c.setAAD(Buffer.alloc(0), { plaintextLength: pt.length });
  return cat(c.update(pt), c.final(), c.getAuthTag());
}
const ecb = (key, block) => { const c = crypto.createCipheriv(`aes-${key.length * 8}-ecb`, key, null); c.setAutoPadding(false); return cat(c.update(block), c.final()); };
const k16 = seq(16, 0), k32 = seq(32, 0), ipsk = seq(16, 0x20);
console.log('subkey16', hex(sub(k16, seq(16, 0x10))));
console.log('subkey32', hex(sub(k32, seq(32, 0x20))));
const addr = Buffer.from('017f0000010050', 'hex');
const payload = Buffer.from('GET / HTTP/1.1\r\n\r\n');
const ts = 1700000000;
function request(kind, key, salt, eih) {
  const sk = sub(key, salt);
  const v = cat(addr, u16(0), payload);
  const fixed = cat([0], u64(ts), u16(v.length));
  return cat(salt, eih || [], aead(kind, sk, nonce(0), fixed), aead(kind, sk, nonce(1), v));
}
console.log('req aes-128-gcm', hex(request('gcm', k16, seq(16, 0x10))));
console.log('req aes-256-ccm', hex(request('ccm', k32, seq(32, 0x20))));
console.log('req chacha20', hex(request('chacha20', k32, seq(32, 0x20))));
console.log('req chacha8', hex(request('chacha8', k32, seq(32, 0x20))));
const isub = derive('shadowsocks 2022 identity subkey', cat(ipsk, seq(16, 0x10)), 16);
const eih = ecb(isub, blake3(k16).slice(0, 16));
console.log('eih', hex(eih));
console.log('req eih', hex(request('gcm', k16, seq(16, 0x10), eih)));
// UDP
const dnsaddr = Buffer.from('017f0000010035', 'hex');
const body = cat([0], u64(ts), u16(0), dnsaddr, Buffer.from('dns?'));
const sid = 0x0102030405060708n, pid = 1;
const header = cat(u64(sid), u64(pid));
for (const [name, kind, key] of [['udp aes-128-gcm', 'gcm', k16], ['udp aes-256-ccm', 'ccm', k32]]) {
  console.log(name, hex(cat(ecb(key, header), aead(kind, sub(key, u64(sid)), header.subarray(4, 16), body))));
}
const n24 = seq(24, 0x40);
console.log('udp chacha20', hex(cat(n24, xchacha20poly1305(k32, n24).encrypt(cat(header, body)))));
// XChaCha8: HChaCha20 subkey, then ChaCha8-Poly1305 under nonce 0000 || n24[16:24]
const w = (b) => new Uint32Array(Buffer.from(b).buffer.slice(Buffer.from(b).byteOffset, Buffer.from(b).byteOffset + b.length));
const sigma = w(Buffer.from('expand 32-byte k'));
const out = new Uint32Array(8);
hchacha(sigma, w(k32), w(n24.slice(0, 16)), out);
const subk = new Uint8Array(out.buffer);
const n12 = cat(Buffer.alloc(4), n24.slice(16));
console.log('udp chacha8', hex(cat(n24, _poly1305_aead(chacha8)(subk, n12).encrypt(cat(header, body)))));
// UDP with an identity header: AES-ECB(iPSK, hash(user)[0:16] ^ header), header under iPSK
const x = Buffer.from(blake3(k16).slice(0, 16)); for (let i = 0; i < 16; i++) x[i] ^= header[i];
console.log('udp eih', hex(cat(ecb(ipsk, header), ecb(ipsk, x), aead('gcm', sub(k16, u64(sid)), header.subarray(4, 16), body))));
console.log('b64', Buffer.from(k16).toString('base64'), Buffer.from(k32).toString('base64'), Buffer.from(ipsk).toString('base64'));
