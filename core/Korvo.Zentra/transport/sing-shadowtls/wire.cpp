/*
 * Implements the keyed tags, the XOR step and the record layouts that the client and server build
 * on. A running HMAC-SHA1 keeps its state from record to record and can be copied, which lets a
 * caller read a tag midway or try a frame and discard the result. Sealing and opening advance that
 * state in the same way, data first and then the tag, so both ends must handle frames in the same
 * order.
 */
#include "transport/sing-shadowtls/wire.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "component/tls/wire.h"

namespace zentra::transport::sing_shadowtls {

namespace twire = component::tls::core::wire;

RunningHmac::RunningHmac(std::string_view key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  ctx_ = EVP_MAC_CTX_new(mac);
  // The context holds its own reference to the algorithm, so this one can be dropped right away.
  EVP_MAC_free(mac);
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
}

RunningHmac::RunningHmac(const RunningHmac& other) : ctx_(EVP_MAC_CTX_dup(other.ctx_)) {}

RunningHmac& RunningHmac::operator=(const RunningHmac& other) {
  // Without this test, assigning an object to itself would free the context it is about to copy.
  if (this != &other) {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = EVP_MAC_CTX_dup(other.ctx_);
  }
  return *this;
}

RunningHmac::~RunningHmac() { EVP_MAC_CTX_free(ctx_); }

void RunningHmac::Update(std::string_view data) {
  EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::string RunningHmac::Tag(std::size_t n) const {
  // Finalising ends a context, so it is done on a copy and the running one can take more data.
  // SHA-1 gives 20 bytes, so a larger `n` still returns 20.
  EVP_MAC_CTX* copy = EVP_MAC_CTX_dup(ctx_);
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  EVP_MAC_final(copy, out, &len, sizeof out);
  EVP_MAC_CTX_free(copy);
  return std::string(reinterpret_cast<char*>(out), std::min(n, len));
}

std::string HelloTag(std::string_view password, std::string_view hello) {
  RunningHmac mac(password);
  mac.Update(hello);
  return mac.Tag(kTagSize);
}

bool HelloAuthentic(std::string_view password, std::string_view hello) {
  // Needs at least 39 + 32 = 71 bytes and a session ID length of exactly 32 at offset 38; anything
  // else is refused before the tag is read.
  if (hello.size() < kHelloSessionIdOffset + 32 || static_cast<std::uint8_t>(hello[kHelloSessionIdOffset - 1]) != 32)
    return false;
  std::string zeroed(hello);
  const std::size_t at = kHelloSessionIdOffset + 32 - kTagSize;
  const std::string tag = zeroed.substr(at, kTagSize);
  // The tag was made while its own 4 bytes were zero, so they are zeroed again before it is
  // recomputed.
  zeroed.replace(at, kTagSize, kTagSize, '\0');
  const std::string want = HelloTag(password, zeroed);
  return CRYPTO_memcmp(want.data(), tag.data(), kTagSize) == 0;
}

std::string XorKey(std::string_view password, std::string_view server_random) {
  const std::string in = std::string(password) + std::string(server_random);
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), 32);
}

void XorInPlace(std::string& data, std::string_view key) {
  // XOR undoes itself, so a second call with the same key restores the data. The key must not be
  // empty unless the data is.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(data[i] ^ key[i % key.size()]);
}

std::string AppDataRecord(std::string_view payload) {
  twire::Writer w;
  w.U8(0x17).U16(0x0303).Vec(2, payload);
  return w.Take();
}

std::string SealFrame(RunningHmac& mac, std::string_view data) {
  mac.Update(data);
  const std::string tag = mac.Tag(kTagSize);
  // Feeding the tag back ties each frame to those before it, so equal data sent twice gets
  // different tags.
  mac.Update(tag);
  return AppDataRecord(tag + std::string(data));
}

bool OpenFrame(RunningHmac& mac, std::string_view fragment, std::string& data) {
  if (fragment.size() < kTagSize) return false;
  // The check runs on a copy that replaces `mac` only after the tag matches. A fragment of just 4
  // bytes can be valid and gives empty data.
  RunningHmac trial(mac);
  trial.Update(fragment.substr(kTagSize));
  const std::string want = trial.Tag(kTagSize);
  if (CRYPTO_memcmp(want.data(), fragment.data(), kTagSize) != 0) return false;
  trial.Update(fragment.substr(0, kTagSize));
  mac = trial;
  data.assign(fragment.substr(kTagSize));
  return true;
}

std::string ServerRandomOf(std::string_view payload) {
  twire::Reader r(payload);
  if (r.U8() != 2) return {};
  r.U24();
  r.U16();
  const auto random = r.Bytes(32);
  return r.Ok() ? std::string(random) : std::string();
}

bool ServerHelloIsTls13(std::string_view payload) {
  twire::Reader r(payload);
  r.U8();
  r.U24();
  r.U16();
  r.Bytes(32);
  r.VecBytes(1);
  r.U16();
  r.U8();
  // TLS 1.3 keeps the old version field at 0x0303, so the choice shows only in extension 43,
  // supported_versions, with the value 0x0304.
  twire::Reader exts = r.Vec(2);
  while (exts.Ok() && !exts.Empty()) {
    const auto type = exts.U16();
    twire::Reader body(exts.VecBytes(2));
    if (type == 43 && body.U16() == 0x0304) return true;
  }
  return false;
}

}  // namespace zentra::transport::sing_shadowtls
