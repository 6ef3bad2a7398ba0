/*
 * Keeps one lazily built pool of trusted roots behind a mutex and completes TLS client settings
 * from it. GetTLSConfig sets the clock and the roots, hands the decision to a fingerprint check
 * when a pin is given, and last loads a client key pair. The loaders try their input as PEM text
 * first and as a file path only when given a path object; a failure then reports both attempts, as
 * the input does not say which was meant. Generated pairs are self-signed and come with a
 * fingerprint in the form the pin check reads.
 */
#include "component/ca/ca.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "common/strings/strings.h"
#include "ntp/ntp.h"

namespace zentra::component::ca {

namespace {

// The compiled-in root bundle. It ships empty; an empty bundle counts as absent.
constexpr std::string_view kEmbeddedBundle = "";

const detail::Switches kProcessSwitches{
    detail::ParseBool(std::getenv("DISABLE_EMBED_CA")),
    detail::ParseBool(std::getenv("DISABLE_SYSTEM_CA")),
};

std::mutex pool_mu;
tls::CertPoolPtr global_pool;  // guarded by pool_mu

// Under pool_mu.
void InitializeCertPool() {
  const auto& sw = detail::StartupSwitches();
  tls::CertPoolPtr pool;
  if (!sw.disable_system_ca) {
    if (auto system = tls::CertPool::System()) pool = *system;
  }
  // Reached when the system roots are switched off and also when they cannot be loaded: neither is
  // an error, and the pool then starts without them.
  if (!pool) pool = std::make_shared<tls::CertPool>();
  if (!sw.disable_embed_ca && !kEmbeddedBundle.empty()) pool->AppendCertsFromPEM(kEmbeddedBundle);
  // Only the pointer is replaced. Settings that already hold the former pool go on using it, so a
  // reset reaches only those completed afterwards.
  global_pool = std::move(pool);
}

// Only the compiled-in bundle; null when it holds no certificate.
tls::CertPoolPtr ZeroTrustPool() {
  // Built once, at the first call, by the thread-safe initialisation of a local static, so it
  // needs no pool_mu. Certificates added to the global pool do not reach it.
  static const tls::CertPoolPtr pool = [] {
    auto p = std::make_shared<tls::CertPool>();
    if (kEmbeddedBundle.empty() || !p->AppendCertsFromPEM(kEmbeddedBundle)) return tls::CertPoolPtr();
    return p;
  }();
  return pool;
}

constexpr std::string_view kBrowserNames[] = {"chrome", "firefox", "safari", "ios",    "android",
                                              "edge",   "360",     "qq",     "random", "randomized"};


int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> DecodeHex(std::string_view s) {
  std::string out;
  out.reserve(s.size() / 2);
  std::size_t i = 0;
  // Whole pairs are decoded first and a lone last character is judged after them, so a bad
  // character is reported before an odd length: "abg" fails on 'g', "abc" on its length. The pair
  // "a5" gives 10 << 4 | 5 = 165.
  for (; i + 1 < s.size(); i += 2) {
    const int hi = HexDigit(s[i]);
    const int lo = HexDigit(s[i + 1]);
    if (hi < 0) return Fail(Error(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", s[i], s[i])));
    if (lo < 0) return Fail(Error(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", s[i + 1], s[i + 1])));
    out += static_cast<char>(hi << 4 | lo);
  }
  if (i < s.size()) {
    if (HexDigit(s[i]) < 0) return Fail(Error(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", s[i], s[i])));
    return Fail(Error("encoding/hex: odd length hex string"));
  }
  return out;
}

// Gives the 32 raw bytes, not hexadecimal text, so the result compares directly with a decoded
// pin.
std::string Sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Verifies `chain[0]` up to `chain.back()`, which is the only trusted root.
Result<void> VerifyUpTo(const std::vector<tls::X509Ptr>& chain, tls::SystemTime at) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), chain.back().get());
  // The stack only borrows the certificates: sk_X509_free releases the stack itself and leaves
  // them to `chain`. Freeing them here as well would release them twice.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(sk_X509_new_null(),
                                                                        [](STACK_OF(X509)* s) { sk_X509_free(s); });
  for (std::size_t k = 1; k < chain.size(); ++k) sk_X509_push(untrusted.get(), chain[k].get());
  // Declared after the store and the stack so that it is destroyed before them, as it points to
  // both.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (X509_STORE_CTX_init(ctx.get(), store.get(), chain.front().get(), untrusted.get()) != 1)
    return Fail(Error(tls::TakeSslErrors("x509: cannot verify")));
  // Time, flags and purpose are kept in the context that the init call sets up, so they have to
  // follow it.
  X509_STORE_CTX_set_time(ctx.get(), 0, std::chrono::system_clock::to_time_t(at));
  // The pinned certificate may be an intermediate: it anchors the chain as it is.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  if (X509_verify_cert(ctx.get()) != 1) {
    const int code = X509_STORE_CTX_get_error(ctx.get());
    tls::TakeSslErrors("");
    return Fail(Error(std::string("x509: ") + X509_verify_cert_error_string(code)));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& name) {
  FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) return Fail(Error(fmt::format("open {}: {}", name, std::strerror(errno))));
  std::string out;
  char buf[16384];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // fread returns 0 at the end of the file and on an error alike. The stream's error flag tells
  // them apart, and it must be read before fclose.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return Fail(Error(fmt::format("read {}: input/output error", name)));
  return out;
}

Error ParseFailed(const Error& text_error, const Error& load_error) {
  return Error(fmt::format("parse certificate failed, maybe format error:{}, or path error: {}", text_error.Text(),
                           load_error.Text()));
}

}  // namespace

namespace detail {

// getenv gives null for an unset variable, which counts as false. The match is exact, so "tRUE"
// and " 1" are false too.
bool ParseBool(const char* value) {
  if (value == nullptr) return false;
  const std::string_view v(value);
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

Switches& StartupSwitches() {
  // Copied at the first call and kept from then on. A change made through the reference does not
  // alter a pool already built; it takes effect when ResetCertificate builds the next one.
  static Switches switches = kProcessSwitches;
  return switches;
}

}  // namespace detail

Result<void> AddCertificate(std::string_view certificate) {
  std::lock_guard lock(pool_mu);
  if (certificate.empty()) return Fail(Error("certificate is empty"));
  if (!global_pool) InitializeCertPool();
  // The pool is changed in place, so settings that already hold it from GetCertPool share the new
  // root. DER is tried only when no PEM certificate was taken.
  if (global_pool->AppendCertsFromPEM(certificate)) return {};
  auto der = tls::ParseCertificateDER(certificate);
  if (!der) return Fail(Error("add certificate failed"));
  global_pool->AddCert(std::move(*der));
  return {};
}

void ResetCertificate() {
  std::lock_guard lock(pool_mu);
  InitializeCertPool();
}

tls::CertPoolPtr GetCertPool() {
  std::lock_guard lock(pool_mu);
  if (!global_pool) InitializeCertPool();
  return global_pool;
}

// A config passed in is changed even when the call fails: the clock and the roots are set before
// the pin and the key pair are checked, so an error leaves it partly completed.
Result<std::shared_ptr<tls::Config>> GetTLSConfig(Option option) {
  auto config = option.TLSConfig ? option.TLSConfig : std::make_shared<tls::Config>();
  config->time = &ntp::Now;
  config->root_cas = option.ZeroTrust ? ZeroTrustPool() : GetCertPool();
  if (!option.Fingerprint.empty()) {
    auto verifier = NewFingerprintVerifier(option.Fingerprint, config->time);
    if (!verifier) {
      // The config may carry a check from an earlier use; clearing it keeps an old pin from
      // staying in force after a new one was rejected.
      config->verify_peer_certificate = nullptr;
      return Fail(verifier.error());
    }
    config->verify_peer_certificate = std::move(*verifier);
    config->insecure_skip_verify = true;  // the pin alone decides
  }
  // LoadTLSKeyPair makes up a random pair when both texts are empty. This test keeps a client that
  // has no certificate from being given one.
  if (!option.Certificate.empty() || !option.PrivateKey.empty()) {
    auto pair = LoadTLSKeyPair(option.Certificate, option.PrivateKey, &constant::GetPath());
    if (!pair) return Fail(pair.error());
    config->certificates = {std::move(*pair)};
  }
  return config;
}

Result<tls::VerifyPeerFunc> NewFingerprintVerifier(std::string_view fingerprint,
                                                   std::function<tls::SystemTime()> clock) {
  for (auto name : kBrowserNames) {
    if (fingerprint == name)
      return Fail(Error(
          "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
          "`client-fingerprint`"));
  }
  std::string hex;
  // Colons are dropped wherever they stand, so "AB:CD" and "abcd" decode to the same two bytes. A
  // full pin is 64 digits, which is 32 bytes.
  for (char c : fingerprint)
    if (c != ':') hex += c;
  auto pin = DecodeHex(common::strings::Trim(hex));
  if (!pin) return Fail(Errorf("fingerprint string decode error: {}", pin.error()));
  if (pin->size() != SHA256_DIGEST_LENGTH) return Fail(Error("fingerprint string length error,need sha256 fingerprint"));

  return tls::VerifyPeerFunc([pin = std::move(*pin), clock = std::move(clock)](const tls::RawCerts& raw) -> Result<void> {
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // The match nearest the leaf decides: if verification up to it fails, that error is returned
      // and later certificates are not tried. An empty list falls through to the mismatch error.
      if (Sha256(raw[i]) != pin) continue;
      if (i == 0) return {};
      std::vector<tls::X509Ptr> chain;
      // With a match at i = 2, raw[0] to raw[2] are parsed and anything the peer sent after them
      // is ignored. The pinned certificate thus ends up as chain.back(), the root that VerifyUpTo
      // trusts.
      for (std::size_t k = 0; k <= i; ++k) {
        auto cert = tls::ParseCertificateDER(raw[k]);
        if (!cert) return Fail(cert.error());
        chain.push_back(std::move(*cert));
      }
      return VerifyUpTo(chain, clock ? clock() : std::chrono::system_clock::now());
    }
    return Fail(Error("certificate fingerprints do not match"));
  });
}

std::string CalculateFingerprint(std::string_view der) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The byte has to be unsigned: 0xa5 splits into 10 and 5, giving "a5", while a negative char
  // would shift to a negative index.
  for (unsigned char b : Sha256(der)) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<tls::Certificate> LoadTLSKeyPair(std::string_view certificate, std::string_view private_key,
                                        const constant::Path* path) {
  // Declared at function level because `certificate` and `private_key` become views into them;
  // inside the block below they would be gone before the parse.
  std::string generated_cert, generated_key;
  if (certificate.empty() && private_key.empty()) {
    auto pair = NewRandomTLSKeyPair("rsa");
    if (!pair) return Fail(pair.error());
    generated_cert = std::move(pair->certificate_pem);
    generated_key = std::move(pair->private_key_pem);
    certificate = generated_cert;
    private_key = generated_key;
  }
  auto parsed = tls::X509KeyPair(certificate, private_key);
  if (parsed) return parsed;
  if (path == nullptr) return Fail(parsed.error());

  const std::string cert_file = path->Resolve(certificate);
  const std::string key_file = path->Resolve(private_key);
  Result<tls::Certificate> loaded = Fail(Error(""));
  // Both paths are checked before either file is opened, and the key file is read only once the
  // certificate file could be.
  if (!path->IsSafePath(cert_file)) {
    loaded = Fail(path->ErrNotSafePath(cert_file));
  } else if (!path->IsSafePath(key_file)) {
    loaded = Fail(path->ErrNotSafePath(key_file));
  } else {
    auto cert_pem = ReadFile(cert_file);
    auto key_pem = cert_pem ? ReadFile(key_file) : Result<std::string>(Fail(cert_pem.error()));
    loaded = key_pem ? tls::X509KeyPair(*cert_pem, *key_pem) : Fail(key_pem.error());
  }
  if (loaded) return loaded;
  return Fail(ParseFailed(parsed.error(), loaded.error()));
}

Result<tls::CertPoolPtr> LoadCertificates(std::string_view certificate, const constant::Path* path) {
  auto pool = std::make_shared<tls::CertPool>();
  if (pool->AppendCertsFromPEM(certificate)) return pool;
  // Built before the file is tried, so that each later failure can report it beside the path
  // error.
  const Error text_error(fmt::format("invalid certificate: {}", certificate));
  if (path == nullptr) return Fail(text_error);

  const std::string file = path->Resolve(certificate);
  if (!path->IsSafePath(file)) return Fail(ParseFailed(text_error, path->ErrNotSafePath(file)));
  auto pem = ReadFile(file);
  if (!pem) return Fail(ParseFailed(text_error, pem.error()));
  if (pool->AppendCertsFromPEM(*pem)) return pool;
  // A readable file without any certificate is as invalid as such a text; an
  // empty pool would make every verification against it fail silently.
  return Fail(ParseFailed(text_error, Error(fmt::format("invalid certificate: {}", file))));
}

Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view key_type) {
  EVP_PKEY* raw_key = nullptr;
  const EVP_MD* md = EVP_sha256();
  if (key_type == "ed25519") {
    raw_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    // Ed25519 does its own hashing, and X509_sign takes a null digest for it.
    md = nullptr;
  } else if (key_type == "p256") {
    raw_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else if (key_type == "p384") {
    raw_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    md = EVP_sha384();
  } else {
    // The size passes through variadic arguments and is read there as a size_t, so the cast is
    // needed; a plain int may have another width.
    raw_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048));
  }
  if (raw_key == nullptr) return Fail(Error(tls::TakeSslErrors("key generation failed")));
  auto key = tls::AdoptKey(raw_key);

  auto cert = tls::AdoptX509(X509_new());
  // 8760 hours of 3600 seconds are 31,536,000 seconds, which fits even a 32-bit long. The start
  // lies in the past so that a peer whose clock is behind still finds the certificate valid.
  const long year = 8760L * 3600L;
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -year);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), year);
  X509_set_pubkey(cert.get(), key.get());
  // The signature covers the fields set above, so signing comes last. No names are set, which
  // leaves subject and issuer empty.
  if (X509_sign(cert.get(), key.get(), md) <= 0) return Fail(Error(tls::TakeSslErrors("x509: signing failed")));

  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), BIO_free);
  // Without a cipher the key is written unencrypted, so it loads again with no passphrase.
  if (PEM_write_bio_PKCS8PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Fail(Error(tls::TakeSslErrors("x509: cannot encode private key")));
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(cert_bio.get(), cert.get());

  auto text_of = [](BIO* b) {
    char* data = nullptr;
    // The bytes belong to the BIO and have no terminating zero, so they are copied by length while
    // it still exists.
    const long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<std::size_t>(n));
  };
  // Taken over the signed DER, so the fingerprint works as a pin for this very certificate.
  return RandomKeyPair{text_of(cert_bio.get()), text_of(key_bio.get()), CalculateFingerprint(tls::CertificateDER(cert.get()))};
}

}  // namespace zentra::component::ca
