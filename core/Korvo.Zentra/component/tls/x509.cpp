/*
 * Turns PEM and DER text into owned OpenSSL certificates and keys, holds trusted roots in a pool,
 * and verifies a server's chain against them. PEM input is split into blocks, whose DER bodies go
 * through one strict parser that the chain check uses too. A pool keeps its roots twice, in an
 * OpenSSL store for verification and in a list for counting and lookup, with a mutex held while
 * either is changed. OpenSSL's error queue belongs to the thread, so failing calls drain or clear
 * it to keep old errors out of later messages.
 */
#include "component/tls/x509.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace zentra::component::tls {

namespace {

// OpenSSL frees a thread's own state when the thread ends, but only until its
// exit handler has run. Initialising it before main registers that handler
// before any thread pool exists, so at exit the pools are joined first and
// their threads' state is freed.
const bool kOpenSSLReady = OPENSSL_init_ssl(0, nullptr) == 1;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads `data` in place without copying it, so the bytes must outlive the BIO.
BioPtr MemBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Walks the PEM blocks of `pem`, calling `fn(name, der)` for each one.
template <class Fn>
void ForEachPemBlock(std::string_view pem, Fn&& fn) {
  auto bio = MemBio(pem);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    // Both views point into buffers freed just below, so `fn` must copy whatever it keeps.
    fn(std::string_view(name), std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len)));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Running out of blocks is itself queued as an error, so even a normal end leaves something to
  // clear.
  ERR_clear_error();
}

}  // namespace

// Takes over the caller's reference, which must not be freed separately afterwards.
X509Ptr AdoptX509(X509* cert) { return X509Ptr(cert, X509_free); }
KeyPtr AdoptKey(EVP_PKEY* key) { return KeyPtr(key, EVP_PKEY_free); }

// Blocks of other types and certificates that don't parse are skipped, so the result may be empty.
std::vector<X509Ptr> ParseCertificatesPEM(std::string_view pem) {
  std::vector<X509Ptr> out;
  ForEachPemBlock(pem, [&](std::string_view name, std::string_view der) {
    if (name != "CERTIFICATE") return;
    if (auto cert = ParseCertificateDER(der)) out.push_back(std::move(*cert));
  });
  return out;
}

Result<X509Ptr> ParseCertificateDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return Fail(Error(TakeSslErrors("x509: malformed certificate")));
  auto owned = AdoptX509(cert);
  // `d2i_X509` moves `p` past what it consumed. With a 900-byte certificate in 903 bytes of input,
  // `p` stops at 900 and the input is refused; `owned` then frees the certificate.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return Fail(Error("x509: trailing data"));
  return owned;
}

std::string CertificateDER(const X509* cert) {
  unsigned char* buf = nullptr;
  // Given a null `buf`, OpenSSL allocates the output itself, hence the free below.
  const int len = i2d_X509(cert, &buf);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  return out;
}

// Empties the thread's queue, oldest error first, joining entries with "; "; `fallback` is used
// when nothing was queued.
std::string TakeSslErrors(std::string_view fallback) {
  std::string out;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  if (out.empty()) out = fallback;
  return out;
}

CertPool::CertPool() : store_(X509_STORE_new()) {}
CertPool::~CertPool() { X509_STORE_free(store_); }

Result<std::shared_ptr<CertPool>> CertPool::System() {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  // The environment variable, when set, takes the place of OpenSSL's built-in path.
  if (file == nullptr) file = X509_get_default_cert_file();
  auto bio = BioPtr(BIO_new_file(file, "r"));
  if (!bio) return Fail(Error(TakeSslErrors("x509: failed to load system roots")));
  std::string pem;
  char buf[16384];
  int n;
  while ((n = BIO_read(bio.get(), buf, sizeof buf)) > 0) pem.append(buf, static_cast<std::size_t>(n));
  auto pool = std::make_shared<CertPool>();
  if (!pool->AppendCertsFromPEM(pem)) return Fail(Error("x509: failed to load system roots"));
  return pool;
}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  auto certs = ParseCertificatesPEM(pem);
  // `AddCert` takes the lock for each certificate, so it must not be held here. Moving the
  // elements out leaves the vector's size unchanged, so the result below still tells whether any
  // were parsed.
  for (auto& c : certs) AddCert(std::move(c));
  return !certs.empty();
}

void CertPool::AddCert(X509Ptr cert) {
  std::lock_guard lock(mu_);
  X509_STORE_add_cert(store_, cert.get());  // a duplicate is refused, harmlessly
  ERR_clear_error();
  certs_.push_back(std::move(cert));
}

std::size_t CertPool::Len() const {
  std::lock_guard lock(mu_);
  return certs_.size();
}

std::vector<X509Ptr> CertPool::Certs() const {
  // The list is copied under the lock, so callers can walk it while others add roots.
  std::lock_guard lock(mu_);
  return certs_;
}

bool CertPool::Contains(const X509* cert) const {
  std::lock_guard lock(mu_);
  for (const auto& c : certs_)
    if (X509_cmp(c.get(), cert) == 0) return true;
  return false;
}

// `raw` holds DER certificates with the server's own first; the rest only help build a path and
// are not trusted themselves. Null `roots` means the system store, and an empty `host` skips the
// name check.
Result<void> VerifyChain(const std::vector<std::string>& raw, const CertPool* roots, std::string_view host,
                         std::time_t now) {
  // The system's trust, loaded once.
  static X509_STORE* const system_store = [] {
    X509_STORE* s = X509_STORE_new();
    X509_STORE_set_default_paths(s);
    ERR_clear_error();
    return s;
  }();
  if (raw.empty()) return Fail(Error("tls: failed to verify certificate: x509: no certificate"));
  std::vector<X509Ptr> certs;
  for (const auto& der : raw) {
    auto c = ParseCertificateDER(der);
    if (!c) return Fail(Error("tls: failed to parse certificate from server: " + c.error().Text()));
    certs.push_back(std::move(*c));
  }
  // The stack borrows pointers from `certs`, which must outlive it; `sk_X509_free` later releases
  // the stack but not its certificates.
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (std::size_t i = 1; i < certs.size(); ++i) sk_X509_push(untrusted, certs[i].get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, roots != nullptr ? roots->Store() : system_store, certs[0].get(), untrusted);
  // Validity dates are judged at `now` rather than at the system clock's time.
  X509_STORE_CTX_set_time(ctx, 0, now);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  if (!host.empty()) {
    const std::string h(host);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str()) != 1) {
      ERR_clear_error();
      X509_VERIFY_PARAM_set1_host(param, h.c_str(), 0);
    }
  }
  const bool ok = X509_verify_cert(ctx) == 1;
  // The code must be read before the context that holds it is freed.
  const int code = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  ERR_clear_error();
  if (!ok)
    return Fail(Error(std::string("tls: failed to verify certificate: x509: ") + X509_verify_cert_error_string(code)));
  return {};
}

// The first parsed certificate becomes the leaf and must match the key, so a chain has to be given
// leaf first.
Result<Certificate> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  Certificate out;
  bool any_block = false;
  ForEachPemBlock(cert_pem, [&](std::string_view name, std::string_view der) {
    // Set before the type check, so input with only a key block reports a missing certificate
    // rather than missing PEM data.
    any_block = true;
    if (name != "CERTIFICATE") return;
    if (auto cert = ParseCertificateDER(der)) out.certificate.push_back(std::move(*cert));
  });
  if (out.certificate.empty()) {
    if (!any_block) return Fail(Error("tls: failed to find any PEM data in certificate input"));
    return Fail(Error("tls: failed to find \"CERTIFICATE\" PEM block in certificate input"));
  }
  auto bio = MemBio(key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) {
    ERR_clear_error();
    return Fail(Error("tls: failed to find any PEM data in key input"));
  }
  // Owned before the match check, so a mismatch frees the key on return.
  out.private_key = AdoptKey(key);
  if (X509_check_private_key(out.certificate.front().get(), key) != 1) {
    ERR_clear_error();
    return Fail(Error("tls: private key does not match public key"));
  }
  out.leaf = out.certificate.front();
  return out;
}

}  // namespace zentra::component::tls
