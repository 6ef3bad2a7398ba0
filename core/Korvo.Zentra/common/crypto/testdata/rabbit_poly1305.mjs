// Rabbit key streams by crypto-js 4.2.0 and Rabbit-Poly1305 built from them
// with the RFC 8439 construction, Poly1305 by @noble/ciphers.
import CryptoJS from 'crypto-js';
import { poly1305 } from '@noble/ciphers/_poly1305.js';
const H = CryptoJS.enc.Hex;
function ks(keyHex, ivHex, n) {
  const opts = { padding: CryptoJS.pad.NoPadding };
  if (ivHex) opts.iv = H.parse(ivHex);
  return Buffer.from(CryptoJS.Rabbit.encrypt(H.parse('00'.repeat(n)), H.parse(keyHex), opts).ciphertext.toString(), 'hex');
}
const key = Buffer.from([...Array(16).keys()]).toString('hex');
const nonce = '2021222324252627';
const pad = (n) => Buffer.alloc((16 - (n % 16)) % 16);
for (const [plen, alen] of [[0, 0], [1, 0], [0, 3], [16, 16], [33, 7], [100, 20]]) {
  const plain = Buffer.from([...Array(plen).keys()].map((i) => (0x40 + i) & 255));
  const aad = Buffer.from([...Array(alen).keys()].map((i) => (0x80 + i) & 255));
  const stream = ks(key, nonce, 64 + plen);
  const otk = stream.subarray(0, 32);
  const ct = Buffer.from(plain.map((b, i) => b ^ stream[64 + i]));
  const lens = Buffer.alloc(16);
  lens.writeBigUInt64LE(BigInt(alen), 0);
  lens.writeBigUInt64LE(BigInt(plen), 8);
  const tag = poly1305(Buffer.concat([aad, pad(alen), ct, pad(plen), lens]), otk);
  console.log(`{${plen}, ${alen}, "${Buffer.concat([ct, Buffer.from(tag)]).toString('hex')}"},`);
}
