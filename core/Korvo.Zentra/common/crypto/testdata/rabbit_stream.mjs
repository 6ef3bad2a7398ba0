// Rabbit key streams (48 bytes, zero plaintext) by crypto-js 4.2.0, without
// and with an IV.
import CryptoJS from 'crypto-js';
const H = CryptoJS.enc.Hex;
function ks(keyHex, ivHex, n) {
  const opts = { padding: CryptoJS.pad.NoPadding };
  if (ivHex) opts.iv = H.parse(ivHex);
  return CryptoJS.Rabbit.encrypt(H.parse('00'.repeat(n)), H.parse(keyHex), opts).ciphertext.toString();
}
const keys = ['00000000000000000000000000000000', '912813292e3d36fe3bfc62f1dc51c3ac', '8395741587e0c733e9e9ab01c09b0043'];
for (const k of keys) console.log('noiv', k, ks(k, null, 48));
for (const [k, iv] of [['00000000000000000000000000000000', '0000000000000000'],
                       ['00000000000000000000000000000000', '597e26c175f573c3'],
                       ['00000000000000000000000000000000', '2717f4d21a56eba6'],
                       ['0f62b5085bae0154a7fa4da0f34699ec', '288ff65dc42b92f9']]) console.log('iv', k, iv, ks(k, iv, 48));
