/*
 * Makes a TLS connection whose hello hides an encrypted session ID, and tells from the server's
 * certificate whether the server holds the matching key. GetRealityConn builds the hello, derives
 * an auth key from its X25519 key and the configured public key, and seals the session ID into the
 * raw bytes before the handshake starts. Hooks on the connection then look at the ServerHello and
 * the certificate, and record their findings in a shared Verifier. A proven server's connection
 * goes to the caller; one that only passes the ordinary chain check is given to RealityFallback,
 * and the caller gets an error.
 */
#include "component/tls/reality.h"

#include <mutex>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/http2/session.h"
#include "component/tls/keyshare.h"
#include "component/tls/suite.h"
#include "component/tls/uconn.h"
#include "component/tls/wire.h"
#include "log/log.h"
#include "ntp/ntp.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::component::tls {

namespace net = common::net;

namespace {

constexpr std::uint16_t kRealitySealSuite = 0x1302;  // AES-256-GCM
constexpr int kRealityAttempts = 4;

// Guards g_reality_hooks, which SetRealityFallbackHooks may replace while fallback tasks read it.
std::mutex g_reality_hooks_mu;
RealityFallbackHooks g_reality_hooks;

// Both bounds are inclusive. The hook runs with the lock held, so it must not call
// SetRealityFallbackHooks, which takes the same non-recursive mutex.
std::uint64_t RealityUniform(std::uint64_t lo, std::uint64_t hi) {
  {
    std::lock_guard lock(g_reality_hooks_mu);
    if (g_reality_hooks.Uniform) return g_reality_hooks.Uniform(lo, hi);
  }
  std::uint64_t seed = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed);
  std::mt19937_64 rng(seed);
  return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
}

Task<void> RealityWait(std::chrono::seconds d) {
  // The hook is copied out so that the lock is released before the co_await; held across it, the
  // lock would block other users for the whole wait.
  std::function<Task<void>(std::chrono::seconds)> wait;
  {
    std::lock_guard lock(g_reality_hooks_mu);
    wait = g_reality_hooks.Wait;
  }
  if (wait) {
    co_await wait(d);
    co_return;
  }
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

// A browser that visited the genuine site: one HTTP/2 GET, then a pause
// with the response unread, then the connection closes.
Task<void> RealityFallback(net::ConnPtr conn, std::string server_name, std::string client) {
  // The strings are parameters by value because this task is detached and runs on after
  // GetRealityConn has returned.
  auto ex = co_await asio::this_coro::executor;
  auto session = common::http2::Session::Client(ex, std::move(conn));
  if (!session) co_return;
  // Between 30 and 61 zeros, so the length of the cookie varies from one request to the next.
  const std::string padding(RealityUniform(30, 61), '0');
  common::http2::Headers h{{":method", "GET"},
                           {":scheme", "https"},
                           {":authority", server_name},
                           {":path", "/"},
                           {"user-agent", client},
                           {"cookie", "padding=" + padding}};
  auto stream = co_await (*session)->Request(h);
  if (stream) {
    (*stream)->CloseWrite();
    co_await RealityWait(std::chrono::seconds(RealityUniform(5, 14)));
    (*stream)->Reset();
  }
  (*session)->Close();
}

// An Ed25519 leaf whose signature field holds the proof: its public key
// (the one subjectPublicKeyInfo of that form) and its last 64 bytes, the
// signature after the Ed25519 algorithm identifier. The proven public key,
// empty when the proof does not match.
std::string_view RealityProvenKey(std::string_view auth_key, std::string_view der) {
  // The explicit lengths matter: both patterns end in a zero byte, which a view made from a plain
  // literal would drop.
  static const std::string_view kSpki("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
  static const std::string_view kSigTail("\x30\x05\x06\x03\x2b\x65\x70\x03\x41\x00", 10);
  // At least 64 + 10 + 12 + 32 = 118 bytes, which keeps the unsigned subtractions below from
  // wrapping.
  if (der.size() < 64 + kSigTail.size() + kSpki.size() + 32) return {};
  const std::size_t sig_at = der.size() - 64;
  if (der.substr(sig_at - kSigTail.size(), kSigTail.size()) != kSigTail) return {};
  const std::size_t at = der.find(kSpki);
  // The key must end before the signature's identifier begins. In a 300-byte certificate the
  // signature starts at 236 and the identifier at 226, so the pattern may start at 182 at the
  // latest.
  if (at == std::string_view::npos || at + kSpki.size() + 32 > sig_at - kSigTail.size()) return {};
  const std::string_view pub = der.substr(at + kSpki.size(), 32);
  const std::string want = RealityCertSignature(auth_key, pub);
  if (CRYPTO_memcmp(want.data(), der.data() + sig_at, 64) != 0) return {};
  // A view into der, valid only as long as the certificate bytes are.
  return pub;
}

}  // namespace

// Expects the full 32-byte random of the hello: its first 20 bytes go in here, and RealitySeal
// uses the other 12 as the nonce. The 32-byte result is the AES-256 key.
std::string RealityAuthKey(std::string_view shared_secret, std::string_view hello_random) {
  const std::string prk = core::HkdfExtract(EVP_sha256(), hello_random.substr(0, 20), shared_secret);
  return core::HkdfExpand(EVP_sha256(), prk, "REALITY", 32);
}

std::string RealitySessionPlain(std::uint64_t unix_seconds, const std::array<std::uint8_t, 8>& short_id) {
  std::string p(16, '\0');
  // Writes the time big-endian. The three bytes overwritten next are zero for any time below 2^40,
  // so nothing is lost: 0x65000000 gives 01 08 02 00 65 00 00 00, followed by the short ID.
  for (int i = 0; i < 8; ++i) p[static_cast<std::size_t>(i)] = static_cast<char>(unix_seconds >> (56 - 8 * i));
  p[0] = 1;
  p[1] = 8;
  p[2] = 2;
  std::copy(short_id.begin(), short_id.end(), p.begin() + 8);
  return p;
}

// The 16 plain bytes and the 16-byte tag fill the 32-byte session ID exactly. The hello is
// authenticated with that field zeroed, since the sealed value cannot cover itself; RealityOpen
// needs the identical zeroed bytes.
std::string RealitySeal(std::string_view auth_key, std::string_view hello_random, std::string_view plain,
                        std::string_view hello_zeroed) {
  core::Aead aead(*core::FindSuite(kRealitySealSuite), auth_key, "");
  return aead.Seal(hello_random.substr(20, 12), hello_zeroed, plain);
}

Result<std::string> RealityOpen(std::string_view auth_key, std::string_view hello_random, std::string_view sealed,
                                std::string_view hello_zeroed) {
  core::Aead aead(*core::FindSuite(kRealitySealSuite), auth_key, "");
  std::string plain;
  if (!aead.Open(hello_random.substr(20, 12), hello_zeroed, sealed, plain))
    return Fail(Error("REALITY: session ID does not open"));
  return plain;
}

// HMAC-SHA-512 gives 64 bytes, the size of an Ed25519 signature, so the proof fits into the
// certificate's signature field.
std::string RealityCertSignature(std::string_view auth_key, std::string_view ed25519_public) {
  return core::Hmac(EVP_sha512(), auth_key, ed25519_public);
}

Result<ServerHelloChoice> ParseServerHelloChoice(std::string_view msg) {
  core::wire::Reader r(msg);
  if (r.U8() != 2) return Fail(Error("REALITY: not a ServerHello"));
  core::wire::Reader body = r.Vec(3);
  // Skipped up to the suite: the version, the random and the echoed session ID; after the suite
  // comes one compression byte.
  body.U16();
  body.Bytes(32);
  body.VecBytes(1);
  ServerHelloChoice out;
  out.suite = body.U16();
  body.U8();
  core::wire::Reader exts = body.Vec(2);
  while (exts.Ok() && !exts.Empty()) {
    const auto type = exts.U16();
    core::wire::Reader ext = exts.Vec(2);
    if (type == core::kExtKeyShare) out.group = ext.U16();
  }
  // The reads above are not checked one by one, so a result counts only once both readers report
  // no error here.
  if (!body.Ok() || !exts.Ok()) return Fail(Error("REALITY: malformed ServerHello"));
  return out;
}

// Replaces the hooks as a set; one left empty gives way to the built-in random draw or timer.
void SetRealityFallbackHooks(RealityFallbackHooks hooks) {
  std::lock_guard lock(g_reality_hooks_mu);
  g_reality_hooks = std::move(hooks);
}

Task<Result<net::ConnPtr>> GetRealityConn(net::ConnPtr conn, const ClientHelloID& hello, const Config& settings,
                                          const RealityConfig& cfg) {
  ClientHelloID id = hello;
  // The hybrid group only goes to servers that take it.
  if (!cfg.SupportX25519MLKEM768 && id == kHelloChrome133) id = kHelloChrome120;
  const std::string peer_public(reinterpret_cast<const char*>(cfg.PublicKey.data()), cfg.PublicKey.size());
  // Read now because conn is moved into the TLS connection below, and the verify hook still logs
  // the address.
  const auto remote = conn->RemoteAddr();
  for (int attempt = 1;; ++attempt) {
    struct Verifier {
      std::string server_name;
      std::string auth_key;
      bool verified = false;
      bool proven = false;  // the leaf's key was taken from a matching proof
      std::uint16_t server_group = 0;
    };
    // Shared because the hooks stay on the connection, which outlives this function when it is
    // returned or handed to the fallback.
    auto verifier = std::make_shared<Verifier>();
    verifier->server_name = settings.server_name;
    Config own;
    own.server_name = settings.server_name;
    own.insecure_skip_verify = true;
    // A resumed session carries no certificate, and so no place for the proof.
    own.session_tickets_disabled = true;
    auto base = UClient(std::move(conn), own, id);
    auto* u = dynamic_cast<UConn*>(base.get());
    if (u == nullptr) co_return Fail(Error("REALITY: the browser hello is not our TLS core's"));
    if (auto r = u->BuildHandshakeState(); !r) {
      (void)u->Close();
      co_return Fail(r.error());
    }
    auto& h = u->Hello();
    if (h.raw.size() < kRealitySessionIdOffset + 32 || h.session_id.size() != 32)
    {
      (void)u->Close();
      co_return Fail(Error("REALITY: the hello has no session ID"));
    }
    // Same length in and out, so the length fields of the hello stay right. From here until the
    // sealed ID goes in, h.raw is the zeroed form that RealitySeal authenticates.
    h.raw.replace(kRealitySessionIdOffset, 32, 32, '\0');
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
    const std::string plain = RealitySessionPlain(static_cast<std::uint64_t>(now), cfg.ShortID);

    // A plain X25519 share is preferred; otherwise the X25519 half of the ML-KEM hybrid serves.
    // The Kyber hybrid is not considered.
    const core::KeyShare* ecdhe = nullptr;
    for (const auto& ks : h.key_shares)
      if (ks.group == core::kGroupX25519 && ks.ecdh) ecdhe = &ks;
    if (ecdhe == nullptr)
      for (const auto& ks : h.key_shares)
        if (ks.group == core::kGroupX25519MLKEM768 && ks.ecdh) ecdhe = &ks;
    if (h.key_shares.empty() || ecdhe == nullptr) {
      // Attempts 1 to 3 take the connection back and build a new hello; the fourth gives up with
      // an error.
      if (attempt < kRealityAttempts) {
        conn = u->ReleaseInner();
        continue;
      }
      (void)u->Close();
      co_return Fail(Error(h.key_shares.empty() ? "nil keyShareKeys" : "nil ecdheKey"));
    }
    auto secret = core::Ecdh(ecdhe->ecdh.get(), core::kGroupX25519, peer_public);
    if (!secret || secret->empty()) {
      (void)u->Close();
      co_return Fail(secret ? Error("nil auth_key") : secret.error());
    }
    verifier->auth_key = RealityAuthKey(*secret, h.random);
    OPENSSL_cleanse(secret->data(), secret->size());
    const std::string sealed = RealitySeal(verifier->auth_key, h.random, plain, h.raw);
    // The field and the raw bytes must agree, because a TLS 1.3 server echoes the session ID it
    // received.
    h.session_id = sealed;
    h.raw.replace(kRealitySessionIdOffset, 32, sealed);

    u->on_server_hello = [verifier](std::string_view sh) -> Result<void> {
      // The group is only used in a debug line, so a ServerHello that does not parse here is no
      // reason to fail.
      if (auto c = ParseServerHelloChoice(sh)) verifier->server_group = c->group;
      return {};
    };
    // The proven leaf's key comes from its bytes: its CertificateVerify is
    // checked without parsing the certificate.
    u->leaf_key_override = [verifier](std::string_view der) -> std::shared_ptr<EVP_PKEY> {
      const std::string_view pub = RealityProvenKey(verifier->auth_key, der);
      if (pub.empty()) return nullptr;
      std::shared_ptr<EVP_PKEY> key(
          EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pub.data()),
                                      pub.size()),
          EVP_PKEY_free);
      // Lets the verify hook accept the certificate without computing the proof a second time.
      if (key) verifier->proven = true;
      return key;
    };
    // Tries the proof on the raw bytes, then on the parsed certificate, then the ordinary chain.
    // Only the first two set verified; a valid chain lets the handshake finish but leaves it
    // false, which leads to the fallback.
    u->verify_override = [verifier, remote, roots = settings.root_cas](const RawCerts& certs) -> Result<void> {
      log::Debugln("REALITY localAddr: {} is using X25519MLKEM768 for TLS' communication: {}", remote.String(),
                   verifier->server_group == core::kGroupX25519MLKEM768);
      if (certs.empty()) return Fail(Error("REALITY: the server sent no certificate"));
      // A throw-away certificate is known by its bytes, before a parse.
      if (verifier->proven || !RealityProvenKey(verifier->auth_key, certs.front()).empty()) {
        verifier->verified = true;
        return {};
      }
      auto leaf = ParseCertificateDER(certs.front());
      if (leaf) {
        std::shared_ptr<EVP_PKEY> key(X509_get_pubkey(leaf->get()), EVP_PKEY_free);
        if (key && EVP_PKEY_get_id(key.get()) == EVP_PKEY_ED25519) {
          std::string pub(32, '\0');
          std::size_t n = pub.size();
          const ASN1_BIT_STRING* sig = nullptr;
          X509_get0_signature(&sig, nullptr, leaf->get());
          if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &n) == 1 &&
              sig != nullptr) {
            const std::string want = RealityCertSignature(verifier->auth_key, pub.substr(0, n));
            // The lengths are compared first because the server chooses the signature's length,
            // and the comparison reads all 64 bytes.
            if (static_cast<std::size_t>(ASN1_STRING_length(sig)) == want.size() &&
                CRYPTO_memcmp(ASN1_STRING_get0_data(sig), want.data(), want.size()) == 0) {
              verifier->verified = true;
              return {};
            }
          }
        }
      }
      return VerifyChain(certs, roots.get(), verifier->server_name,
                         std::chrono::system_clock::to_time_t(ntp::Now()));
    };
    auto done = co_await u->Handshake();
    if (!done) {
      (void)u->Close();
      co_return Fail(done.error());
    }
    log::Debugln("REALITY Authentication: {}, AEAD: {}", verifier->verified, "core::Aead(AES-256-GCM)");
    if (verifier->verified) co_return net::ConnPtr(std::move(base));
    auto ex = co_await asio::this_coro::executor;
    // The task owns the connection from here on, so the caller gets its error at once instead of
    // after the 5 to 14 second pause.
    asio::co_spawn(ex, RealityFallback(std::move(base), settings.server_name, id.client), asio::detached);
    co_return Fail(ErrRealityAuthFailed);
  }
}

}  // namespace zentra::component::tls
