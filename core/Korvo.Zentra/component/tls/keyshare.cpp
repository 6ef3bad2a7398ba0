/*
 * Creates key pairs and turns a peer's public share into a shared secret, for classical curves and
 * for hybrids of X25519 with a KEM. A client calls GenerateKeyShare, sends the public share, keeps
 * the KeyShare and later gives it to FinishKeyShare with the server's answer; a server does both
 * steps in one RespondKeyShare call. Classical secrets come out of Ecdh, including the X25519 half
 * of a hybrid. The group number decides which half of a hybrid comes first, and shares and secrets
 * follow the same order, so both sides must agree on it.
 */
#include "component/tls/keyshare.h"

#include <openssl/core_names.h>
#include <cstdio>
#include <optional>

#include <openssl/crypto.h>
#include <sodium.h>

#include <openssl/ec.h>
#include <openssl/params.h>

#include "common/crypto/mlkem.h"

namespace zentra::component::tls::core {

namespace crypto = common::crypto;

namespace {

using PkeyPtr = std::shared_ptr<EVP_PKEY>;

PkeyPtr NewKey(std::uint16_t group) {
  EVP_PKEY* k = nullptr;
  switch (group) {
    case kGroupX25519: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"); break;
    case kGroupP256: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
    case kGroupP384: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"); break;
    case kGroupP521: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"); break;
    default: break;
  }
  // A group without a case, hybrids included, gives a null pointer, which the classical paths of
  // the callers report as an unsupported group. EVP_PKEY_free does nothing on null.
  return PkeyPtr(k, EVP_PKEY_free);
}

std::string PublicOf(EVP_PKEY* k) {
  unsigned char* buf = nullptr;
  const std::size_t n = EVP_PKEY_get1_encoded_public_key(k, &buf);
  std::string out(reinterpret_cast<char*>(buf), n);
  OPENSSL_free(buf);
  return out;
}

// The exact length of an encoded public key: 32 raw bytes for X25519, and for the P curves one
// format byte plus two coordinates, so P-256 gives 1 + 2 * 32 = 65 and P-521 gives 1 + 2 * 66 =
// 133.
std::size_t ClassicShareSize(std::uint16_t group) {
  switch (group) {
    case kGroupX25519: return 32;
    case kGroupP256: return 65;
    case kGroupP384: return 97;
    case kGroupP521: return 133;
    default: return 0;
  }
}

// X25519 on the raw private key through libsodium: a quarter faster than
// OpenSSL's, whose derive needs a key object for the peer and a context.
std::optional<std::string> SodiumX25519(EVP_PKEY* mine, std::string_view peer) {
  static const bool ready = sodium_init() >= 0;
  unsigned char priv[crypto_scalarmult_BYTES];
  std::size_t n = sizeof priv;
  // No value means this route is unavailable and sends Ecdh on to OpenSSL, while an empty string,
  // set below, means the peer's point was refused.
  if (!ready || EVP_PKEY_get_raw_private_key(mine, priv, &n) != 1 || n != sizeof priv) return std::nullopt;
  std::string out(crypto_scalarmult_BYTES, '\0');
  // A low-order point gives the all-zero result, which libsodium refuses.
  const bool ok = crypto_scalarmult(reinterpret_cast<unsigned char*>(out.data()), priv,
                                    reinterpret_cast<const unsigned char*>(peer.data())) == 0;
  // The private key was copied to the stack, so it is wiped on success and failure alike; a plain
  // memset here could be optimised away.
  OPENSSL_cleanse(priv, sizeof priv);
  if (!ok) out.clear();
  return out;
}

}  // namespace

// A new classical group needs a case here, in NewKey and in ClassicShareSize; a new hybrid needs
// one here and a branch in each of the three share functions.
bool GroupSupported(std::uint16_t group) {
  switch (group) {
    case kGroupX25519:
    case kGroupP256:
    case kGroupP384:
    case kGroupP521:
    case kGroupX25519MLKEM768:
    case kGroupX25519Kyber768Draft00: return true;
    default: return false;
  }
}

Result<std::string> Ecdh(EVP_PKEY* mine, std::uint16_t group, std::string_view peer) {
  // This must come first, because SodiumX25519 reads 32 bytes from the peer without a length. It
  // also turns away compressed points: one for P-256 has 33 bytes, not 65.
  if (peer.size() != ClassicShareSize(group)) return Fail(Error("tls: invalid server key share"));
  if (group == kGroupX25519) {
    if (auto fast = SodiumX25519(mine, peer)) {
      if (fast->empty()) return Fail(Error("tls: invalid server key share"));
      return std::move(*fast);
    }
  }
  PkeyPtr theirs;
  if (group == kGroupX25519) {
    theirs.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(peer.data()), peer.size()),
                 EVP_PKEY_free);
  } else {
    // An EC public key from its group name and encoded point.
    char name[8];
    std::snprintf(name, sizeof name, "%s", group == kGroupP256 ? "P-256" : group == kGroupP384 ? "P-384" : "P-521");
    // The parameters point at name and at the peer's bytes instead of copying them, so both must
    // outlive EVP_PKEY_fromdata. A size of 0 has OpenSSL measure the string itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, name, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(peer.data()), peer.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* k = nullptr;
    // A point that cannot be imported leaves k null, which the check on theirs below turns into an
    // error.
    if (pctx != nullptr && EVP_PKEY_fromdata_init(pctx) == 1) EVP_PKEY_fromdata(pctx, &k, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(pctx);
    theirs.reset(k, EVP_PKEY_free);
  }
  if (!theirs) return Fail(Error("tls: invalid server key share"));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
  std::size_t len = 0;
  std::string out;
  // The derive call with a null buffer only asks for the length; the second one below writes the
  // secret and sets len to what it wrote.
  bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, theirs.get()) == 1 &&
            EVP_PKEY_derive(ctx, nullptr, &len) == 1;
  if (ok) {
    out.resize(len);
    ok = EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) == 1;
    out.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  // An all-zero X25519 result means a low-order point.
  if (ok && group == kGroupX25519 && out == std::string(32, '\0')) ok = false;
  if (!ok) return Fail(Error("tls: invalid server key share"));
  return out;
}

Result<KeyShare> GenerateKeyShare(std::uint16_t group) {
  KeyShare ks;
  ks.group = group;
  if (group == kGroupX25519MLKEM768 || group == kGroupX25519Kyber768Draft00) {
    const bool mlkem = group == kGroupX25519MLKEM768;
    auto kp = crypto::MlKem768GenerateKey(mlkem ? crypto::KemVariant::kMlKem : crypto::KemVariant::kKyberRound3);
    // Even in a hybrid this is an ordinary X25519 key, so it can be passed to Ecdh on its own with
    // kGroupX25519.
    ks.ecdh = NewKey(kGroupX25519);
    if (!ks.ecdh) return Fail(Error("tls: key generation failed"));
    const std::string x = PublicOf(ks.ecdh.get());
    // An ML-KEM-768 encapsulation key has 1184 bytes, so either share has 1216: X25519 starts at
    // byte 1184 in the ML-KEM hybrid and at byte 0 in the Kyber one.
    ks.public_share = mlkem ? kp.encapsulation_key + x : x + kp.encapsulation_key;
    ks.kem_decapsulation_key = std::move(kp.decapsulation_key);
    return ks;
  }
  ks.ecdh = NewKey(group);
  if (!ks.ecdh) return Fail(Error("tls: unsupported group"));
  ks.public_share = PublicOf(ks.ecdh.get());
  return ks;
}

Result<std::string> FinishKeyShare(const KeyShare& mine, std::string_view peer) {
  if (mine.group == kGroupX25519MLKEM768 || mine.group == kGroupX25519Kyber768Draft00) {
    // The exact total, 1088 + 32 = 1120 bytes, is checked before the cuts below, since substr
    // throws when its start lies past the end.
    if (peer.size() != crypto::kMlKem768CiphertextSize + 32) return Fail(Error("tls: invalid server key share"));
    const bool mlkem = mine.group == kGroupX25519MLKEM768;
    const auto ct = mlkem ? peer.substr(0, crypto::kMlKem768CiphertextSize) : peer.substr(32);
    const auto x = mlkem ? peer.substr(crypto::kMlKem768CiphertextSize) : peer.substr(0, 32);
    auto kem = crypto::MlKem768Decaps(mine.kem_decapsulation_key, ct,
                                      mlkem ? crypto::KemVariant::kMlKem : crypto::KemVariant::kKyberRound3);
    if (!kem) return Fail(kem.error());
    auto ecdh = Ecdh(mine.ecdh.get(), kGroupX25519, x);
    if (!ecdh) return ecdh;
    // Joined in the order of the shares. RespondKeyShare joins its secret the same way, and a swap
    // on one side alone would give the two ends different keys.
    return mlkem ? *kem + *ecdh : *ecdh + *kem;
  }
  return Ecdh(mine.ecdh.get(), mine.group, peer);
}

// The private key lives only for this call: the secret is computed at once, so nothing but the
// share and the secret is handed back.
Result<ServerKeyShare> RespondKeyShare(std::uint16_t group, std::string_view client) {
  ServerKeyShare out;
  if (group == kGroupX25519MLKEM768 || group == kGroupX25519Kyber768Draft00) {
    if (client.size() != crypto::kMlKem768EncapsulationKeySize + 32) return Fail(Error("tls: invalid client key share"));
    const bool mlkem = group == kGroupX25519MLKEM768;
    const auto ek = mlkem ? client.substr(0, crypto::kMlKem768EncapsulationKeySize) : client.substr(32);
    const auto x = mlkem ? client.substr(crypto::kMlKem768EncapsulationKeySize) : client.substr(0, 32);
    auto enc = crypto::MlKem768Encapsulate(ek, mlkem ? crypto::KemVariant::kMlKem : crypto::KemVariant::kKyberRound3);
    if (!enc) return Fail(Error("tls: invalid client key share"));
    auto mine = NewKey(kGroupX25519);
    auto ecdh = Ecdh(mine.get(), kGroupX25519, x);
    // Ecdh words its errors for a server's share, so they are replaced here with one that names
    // the client's.
    if (!ecdh) return Fail(Error("tls: invalid client key share"));
    const std::string pub = PublicOf(mine.get());
    out.public_share = mlkem ? enc->ciphertext + pub : pub + enc->ciphertext;
    out.secret = mlkem ? enc->shared_secret + *ecdh : *ecdh + enc->shared_secret;
    return out;
  }
  auto mine = NewKey(group);
  if (!mine) return Fail(Error("tls: unsupported group"));
  auto ecdh = Ecdh(mine.get(), group, client);
  if (!ecdh) return Fail(Error("tls: invalid client key share"));
  out.public_share = PublicOf(mine.get());
  out.secret = std::move(*ecdh);
  return out;
}

}  // namespace zentra::component::tls::core
