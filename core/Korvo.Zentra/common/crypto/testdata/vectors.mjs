// Computes the known answers of blake3_test.cpp and chacha_test.cpp outside the
// engine's code: node with @noble/hashes and @noble/ciphers 2.4.0 from npm.
import { chacha8, chacha20, _poly1305_aead, xchacha20poly1305, chacha20poly1305 } from '@noble/ciphers/chacha.js';
import { gcmsiv } from '@noble/ciphers/aes.js';
import { blake3 } from '@noble/hashes/blake3.js';
const hex = (u) => Buffer.from(u).toString('hex');
const seq = (n, f = (i) => i) => Uint8Array.from({ length: n }, (_, i) => f(i) & 0xff);
// ChaCha8 zero key, zero nonce, first 64 bytes
console.log('chacha8 zero', hex(chacha8(new Uint8Array(32), new Uint8Array(12), new Uint8Array(64))));
console.log('chacha20 zero', hex(chacha20(new Uint8Array(32), new Uint8Array(12), new Uint8Array(64))));
const key = seq(32), nonce12 = seq(12, (i) => 0x40 + i), aad = seq(12, (i) => 0x50 + i);
const pt = new TextEncoder().encode("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.");
console.log('pt', hex(pt));
console.log('chacha8 ks key=seq nonce=40.. ctr=1 130B', hex(chacha8(key, nonce12, new Uint8Array(130), undefined, 1)));
const c8p = _poly1305_aead(chacha8);
console.log('c8p1305', hex(c8p(key, nonce12, aad).encrypt(pt)));
console.log('c8p1305 empty', hex(c8p(key, nonce12).encrypt(new Uint8Array(0))));
const b3in = (n) => seq(n, (i) => i % 251);
const bkey = new TextEncoder().encode('whats the Elvish word for friend');
const ctx = 'BLAKE3 2019-12-27 16:29:52 test vectors context';
for (const n of [0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049, 3072, 3073, 4096, 4097, 5120, 8192, 8193, 16384, 31744, 102400]) {
  console.log('b3', n, hex(blake3(b3in(n), { dkLen: 131 })), hex(blake3(b3in(n), { key: bkey, dkLen: 131 })), hex(blake3(b3in(n), { context: new TextEncoder().encode(ctx), dkLen: 131 })));
}
{
const hex = (u) => Buffer.from(u).toString('hex');
const h = (s) => Uint8Array.from(Buffer.from(s, 'hex'));
const key = Uint8Array.from({length:32},(_, i)=>i);
console.log(hex(chacha20(key, h('000000090000004a00000000'), new Uint8Array(64), undefined, 1)));
const k2 = Uint8Array.from({length:32},(_, i)=>0x80+i);
const pt = new TextEncoder().encode("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.");
console.log(hex(chacha20poly1305(k2, h('070000004041424344454647'), h('50515253c0c1c2c3c4c5c6c7')).encrypt(pt)));
console.log('c8 rfc inputs', hex(_poly1305_aead(chacha8)(k2, h('070000004041424344454647'), h('50515253c0c1c2c3c4c5c6c7')).encrypt(pt)));
console.log('c8 ks ctr0 key k2', hex(chacha8(k2, h('070000004041424344454647'), new Uint8Array(64))));
}
