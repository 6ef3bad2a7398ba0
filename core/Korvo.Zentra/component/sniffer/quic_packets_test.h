/*
 * Produces protected QUIC packets that the sniffer's tests can feed in as datagrams. Crypto wraps
 * a slice of a handshake message in a frame, and SealInitial pads the frames, encrypts them and
 * then masks the header, the reverse of what the reader does. The keys are fixed constants bound
 * to one connection ID, so sealed packets do not depend on the key derivation under test.
 */
#pragma once
// QUIC client Initial packets for the tests and benchmarks: the published
// RFC 9001 packet and a sealer that builds more like it.

#include <openssl/evp.h>

#include <array>
#include <string>
#include <string_view>

#include "component/sniffer/hello_test.h"

namespace zentra::component::sniffer::hello {

inline Bytes Hex(std::string_view hex) {
  Bytes out;
  // A trailing odd digit is ignored, and std::stoi throws when a pair does not start with a
  // number.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::byte>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The client Initial of RFC 9001, Appendix A.2: destination connection ID
// 8394c8f03e515708, packet number 2, a ClientHello for "example.com" padded
// to 1200 bytes.
inline const char* const kRfc9001ClientInitial =
    "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11d242b123dc9bd8bab936b47d92ec356c0bab7df5976d27cd"
    "449f63300099f3991c260ec4c60d17b31f8429157bb35a1282a643a8d2262cad67500cadb8e7378c8eb7539ec4d4905fed1bee1fc8aafba1"
    "7c750e2c7ace01e6005f80fcb7df621230c83711b39343fa028cea7f7fb5ff89eac2308249a02252155e2347b63d58c5457afd84d05dfffd"
    "b20392844ae812154682e9cf012f9021a6f0be17ddd0c2084dce25ff9b06cde535d0f920a2db1bf362c23e596d11a4f5a6cf3948838a3aec"
    "4e15daf8500a6ef69ec4e3feb6b1d98e610ac8b7ec3faf6ad760b7bad1db4ba3485e8a94dc250ae3fdb41ed15fb6a8e5eba0fc3dd60bc8e3"
    "0c5c4287e53805db059ae0648db2f64264ed5e39be2e20d82df566da8dd5998ccabdae053060ae6c7b4378e846d29f37ed7b4ea9ec5d82e7"
    "961b7f25a9323851f681d582363aa5f89937f5a67258bf63ad6f1a0b1d96dbd4faddfcefc5266ba6611722395c906556be52afe3f565636a"
    "d1b17d508b73d8743eeb524be22b3dcbc2c7468d54119c7468449a13d8e3b95811a198f3491de3e7fe942b330407abf82a4ed7c1b311663a"
    "c69890f4157015853d91e923037c227a33cdd5ec281ca3f79c44546b9d90ca00f064c99e3dd97911d39fe9c5d0b23a229a234cb36186c481"
    "9e8b9c5927726632291d6a418211cc2962e20fe47feb3edf330f2c603a9d48c0fcb5699dbfe5896425c5bac4aee82e57a85aaf4e2513e4f0"
    "5796b07ba2ee47d80506f8d2c25e50fd14de71e6c418559302f939b0e1abd576f279c4b2e0feb85c1f28ff18f58891ffef132eef2fa09346"
    "aee33c28eb130ff28f5b766953334113211996d20011a198e3fc433f9f2541010ae17c1bf202580f6047472fb36857fe843b19f5984009dd"
    "c324044e847a4f4a0ab34f719595de37252d6235365e9b84392b061085349d73203a4a13e96f5432ec0fd4a1ee65accdd5e3904df54c1da5"
    "10b0ff20dcc0c77fcb2c0e0eb605cb0504db87632cf3d8b4dae6e705769d1de354270123cb11450efc60ac47683d7b8d0f811365565fd98c"
    "4c8eb936bcab8d069fc33bd801b03adea2e1fbc5aa463d08ca19896d2bf59a071b851e6c239052172f296bfb5e72404790a2181014f3b94a"
    "4e97d117b438130368cc39dbb2d198065ae3986547926cd2162f40a29f0c3c8745c0f50fba3852e566d44575c29d39a03f0cda721984b6f4"
    "40591f355e12d439ff150aab7613499dbd49adabc8676eef023b15b65bfc5ca06948109f23f350db82123535eb8a7433bdabcb909271a6ec"
    "bcb58b936a88cd4e8f2e6ff5800175f113253d8fa9ca8885c2f552e657dc603f252e1a8e308f76f0be79e2fb8f5d5fbbe2e30ecadd220723"
    "c8c0aea8078cdfcb3868263ff8f0940054da48781893a7e49ad5aff4af300cd804a6b6279ab3ff3afb64491c85194aab760d58a606654f9f"
    "4400e8b38591356fbf6425aca26dc85244259ff2b19c41b9f96f3ca9ec1dde434da7d2d392b905ddf3d1f9af93d1af5950bd493f5aa731b4"
    "056df31bd267b6b90a079831aaf579be0a39013137aac6d404f518cfd46840647e78bfe706ca4cf5e9c5453e9f7cfd2b8b4c8d169a44e55c"
    "88d4a9a7f9474241e221af44860018ab0856972e194cd934";

// The client keys that RFC 9001 derives for that connection ID (Appendix A.1).
constexpr std::string_view kDcid = "8394c8f03e515708";
// Key, IV and header key belong together with kDcid and the version 1 salt; changing one alone
// makes every sealed packet fail to open.
constexpr std::string_view kKey = "1f369613dd76d5467730efcbe3b1a22d";
constexpr std::string_view kIv = "fa044b2f42a3fd3b46fb255c";
constexpr std::string_view kHp = "9f50449e04a0e810283a1e9933adedd2";

// Seals one client Initial for kDcid around `frames`, padded to 1200 bytes,
// the way a client does: AES-128-GCM, then header protection.
inline Bytes SealInitial(const Bytes& frames, std::uint32_t pn, std::uint32_t version = 1) {
  Bytes payload = frames;
  // Flags, version, ID length, ID, empty source ID, empty token, Length and packet number: 22
  // bytes, with the packet number at offset 18.
  const std::size_t header_len = 1 + 4 + 1 + 8 + 1 + 1 + 2 + 4;
  // Pads with zero bytes, which read as padding frames, up to 1162 bytes: 22 + 1162 + 16 = 1200.
  // Larger payloads are left as they are and give a larger packet.
  if (payload.size() < 1200 - header_len - 16) payload.resize(1200 - header_len - 16, std::byte{0});
  Bytes h;
  Put8(h, 0xc3);  // Initial, 4-byte packet number
  // The version goes only into the header. The keys stay those of version 1, so a packet marked
  // with another version is sealed with keys that do not match it.
  Put16(h, version >> 16);
  Put16(h, version & 0xffff);
  Put8(h, 8);
  for (auto b : Hex(kDcid)) h.push_back(b);
  Put8(h, 0);  // no source connection ID
  Put8(h, 0);  // no token
  // Length covers packet number, payload and tag, and the 0x4000 prefix marks a 2-byte varint. For
  // the padded size, 1162 + 4 + 16 = 1182 is written as 44 9e. The sum must stay below 16384 or it
  // would spill into the prefix.
  Put16(h, 0x4000 | static_cast<unsigned>(payload.size() + 4 + 16));
  const std::size_t pn_offset = h.size();
  Put16(h, pn >> 16);
  Put16(h, pn & 0xffff);

  Bytes key = Hex(kKey), iv = Hex(kIv), hp = Hex(kHp);
  // The 4-byte packet number is XORed into the last four of the twelve IV bytes, taken from the
  // header while it is still unmasked.
  for (int i = 0; i < 4; ++i) iv[8 + i] ^= h[pn_offset + i];
  Bytes out = h;
  // Leaves room after the ciphertext for the 16-byte tag.
  out.resize(h.size() + payload.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  auto u = [](const Bytes& b) { return reinterpret_cast<const unsigned char*>(b.data()); };
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, u(key), u(iv));
  // The null output makes the plain header authenticated data, so this has to happen before its
  // bytes are masked.
  EVP_EncryptUpdate(ctx, nullptr, &len, u(h), static_cast<int>(h.size()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data() + h.size()), &len, u(payload),
                    static_cast<int>(payload.size()));
  // GCM writes no further ciphertext here, but the tag can only be fetched after this call.
  EVP_EncryptFinal_ex(ctx, nullptr, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + h.size() + payload.size());
  EVP_CIPHER_CTX_free(ctx);

  std::array<unsigned char, 32> mask{};
  ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, u(hp), nullptr);
  // The sample is taken from the ciphertext, so header protection must follow encryption. With a
  // 4-byte packet number it starts at offset 22, the first encrypted byte.
  EVP_EncryptUpdate(ctx, mask.data(), &len, reinterpret_cast<const unsigned char*>(out.data() + pn_offset + 4), 16);
  EVP_CIPHER_CTX_free(ctx);
  // Only the low four bits of the first byte are masked, so the form and type bits stay readable
  // and tests can alter them after sealing.
  out[0] ^= static_cast<std::byte>(mask[0] & 0x0f);
  for (int i = 0; i < 4; ++i) out[pn_offset + i] ^= static_cast<std::byte>(mask[1 + i]);
  return out;
}

inline Bytes Crypto(std::size_t offset, std::span<const std::byte> data) {
  Bytes f;
  Put8(f, 0x06);
  // This prefix byte leaves three bytes for the value, so offsets must be below 2^24. Offset 700
  // is written as 80 00 02 bc.
  Put8(f, 0x80);  // offset as a 4-byte integer
  Put8(f, static_cast<unsigned>(offset >> 16));
  Put16(f, static_cast<unsigned>(offset & 0xffff));
  // A 2-byte varint again, so a single frame can carry at most 16383 bytes.
  Put16(f, 0x4000 | static_cast<unsigned>(data.size()));
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

}  // namespace zentra::component::sniffer::hello
