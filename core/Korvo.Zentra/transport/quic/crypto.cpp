// GnuTLS runs the QUIC handshake; trust stays the engine's: the peer's chain
// goes as DER to an OpenSSL check against the settings' roots, the way the
// engine's TLS connection checks it.

#include "transport/quic/crypto.h"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <ctime>
#include <map>
#include <mutex>

#include "common/netip/addr.h"
#include "component/ca/ca.h"

namespace zentra::transport::quic::crypto {
namespace {

namespace tls = component::tls;

// TLS 1.3 only, the suites and groups QUIC uses.
constexpr const char* kQuicPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1";

Error GnutlsError(std::string_view what, int rv) { return Errorf("{}: {}", what, gnutls_strerror(rv)); }

// Writes the certificates in their stored order and then the key; a part that is not set is left
// out, which CertsPem and KeyPem use to get one half. The memory behind `data` belongs to the BIO,
// so it is copied before the BIO is freed.
std::string PemOf(const tls::Certificate& pair) {
  std::string out;
  BIO* bio = BIO_new(BIO_s_mem());
  for (const auto& c : pair.certificate) PEM_write_bio_X509(bio, c.get());
  if (pair.private_key) PEM_write_bio_PrivateKey(bio, pair.private_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  out.assign(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string CertsPem(const tls::Certificate& pair) {
  tls::Certificate only;
  only.certificate = pair.certificate;
  return PemOf(only);
}
std::string KeyPem(const tls::Certificate& pair) {
  tls::Certificate only;
  only.private_key = pair.private_key;
  return PemOf(only);
}

// Hands an OpenSSL key pair to GnuTLS by way of PEM text, the form both libraries understand. The
// casts are needed because gnutls_datum_t has no const variant; the input is only read. Success
// may be a positive index, hence the test for negative values.
Result<void> SetKeyPair(gnutls_certificate_credentials_t cred, const tls::Certificate& pair) {
  const std::string certs = CertsPem(pair), key = KeyPem(pair);
  gnutls_datum_t c{reinterpret_cast<unsigned char*>(const_cast<char*>(certs.data())),
                   static_cast<unsigned>(certs.size())};
  gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(key.data())), static_cast<unsigned>(key.size())};
  if (int rv = gnutls_certificate_set_x509_key_mem2(cred, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, 0); rv < 0)
    return Fail(GnutlsError("loading the key pair", rv));
  return {};
}

// An empty list succeeds without setting ALPN, so `flags` such as GNUTLS_ALPN_MANDATORY have no
// effect then.
Result<void> SetAlpn(gnutls_session_t s, const std::vector<std::string>& protos, unsigned flags) {
  if (protos.empty()) return {};
  std::vector<gnutls_datum_t> d;
  for (const auto& p : protos)
    d.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  if (int rv = gnutls_alpn_set_protocols(s, d.data(), static_cast<unsigned>(d.size()), flags); rv < 0)
    return Fail(GnutlsError("setting ALPN", rv));
  return {};
}

// The system's default roots, loaded on first use and kept for the life of the process.
// Initialization of a local static is thread-safe. Callers borrow the pointer and must not free
// it.
X509_STORE* DefaultStore() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    X509_STORE_set_default_paths(s);
    return s;
  }();
  return store;
}

}  // namespace

// The peer's certificates as DER, leaf first. GnuTLS returns null when the peer sent none, which
// becomes an empty list.
tls::RawCerts PeerChain(gnutls_session_t session) {
  tls::RawCerts raw;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  for (unsigned i = 0; certs != nullptr && i < n; ++i)
    raw.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].size);
  return raw;
}

// Returns nullopt to accept the peer and an error to refuse it. First comes the check that a
// certificate is present, then the chain check if the settings ask for it, then the configured
// callback.
std::optional<Error> VerifyPeer(gnutls_session_t session, const tls::Config& config, bool client) {
  const tls::RawCerts raw = PeerChain(session);
  // A client verifies unless told to skip it; a server does so in the two modes that name
  // verification. With kRequireAnyClientCert a certificate must be present, but its chain is not
  // checked.
  const bool verify = client ? !config.insecure_skip_verify
                             : (config.client_auth == tls::ClientAuthType::kVerifyClientCertIfGiven ||
                                config.client_auth == tls::ClientAuthType::kRequireAndVerifyClientCert);
  if (raw.empty()) {
    if (client) return Error("tls: server sent no certificate");
    if (config.client_auth == tls::ClientAuthType::kRequireAnyClientCert ||
        config.client_auth == tls::ClientAuthType::kRequireAndVerifyClientCert)
      return Error("tls: client didn't provide a certificate");
    // The client certificate was optional and none came, so the callback below is not run either.
    return std::nullopt;
  }
  if (verify) {
    std::vector<tls::X509Ptr> chain;
    for (const auto& der : raw) {
      auto c = tls::ParseCertificateDER(der);
      if (!c) return Errorf("tls: failed to parse certificate from server: {}", c.error());
      chain.push_back(*c);
    }
    // Holds the intermediates only as lookup material; sending one does not make it a root. The
    // stack borrows its pointers from `chain`, which must stay alive until the check is done, and
    // sk_X509_free releases the stack alone.
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i].get());
    X509_STORE* store = config.root_cas ? config.root_cas->Store() : DefaultStore();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, chain[0].get(), untrusted);
    // Validity dates are judged by the config's clock, which may differ from the system's.
    X509_STORE_CTX_set_time(ctx, 0, std::chrono::system_clock::to_time_t(config.Now()));
    // Only a client has a name to match. An address has to go through the IP setter, because
    // OpenSSL compares it with the certificate's IP entries, while the host setter looks at DNS
    // names.
    if (client) {
      X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
      if (common::netip::ParseAddr(config.server_name))
        X509_VERIFY_PARAM_set1_ip_asc(param, config.server_name.c_str());
      else
        X509_VERIFY_PARAM_set1_host(param, config.server_name.c_str(), 0);
    }
    // The error is kept in a variable instead of returned at once, so the context and the stack
    // are freed on both outcomes. Its text has to be read before the context is freed.
    std::optional<Error> err;
    if (X509_verify_cert(ctx) <= 0) {
      err = Error(std::string("tls: failed to verify certificate: x509: ") +
                  X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
    }
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    // OpenSSL's error queue belongs to the thread; leftovers from this check could be taken for
    // the failure of a later, unrelated call.
    ERR_clear_error();
    if (err) return err;
  }
  // Runs even when chain verification is off. It can refuse a peer that passed the check above,
  // but cannot rescue one that failed it.
  if (config.verify_peer_certificate) {
    if (auto r = config.verify_peer_certificate(raw); !r) return r.error();
  }
  return std::nullopt;
}

// ---- Client.

ClientSession::~ClientSession() {
  // The session goes first because it refers to the credentials without owning them.
  if (session) gnutls_deinit(session);
  if (cred) gnutls_certificate_free_credentials(cred);
}

// Builds a GnuTLS client session ready for ngtcp2. An early return leaves nothing behind: `cs`
// owns the session and credentials, and its destructor frees whatever exists by then.
Result<std::unique_ptr<ClientSession>> NewClientSession(const tls::Config& config, void* ptr,
                                                        const std::string* ticket, bool send_server_name) {
  // Without a name the chain could be checked but not tied to a host, so this is allowed only when
  // verification is off.
  if (config.server_name.empty() && !config.insecure_skip_verify)
    return Fail(Error("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config"));
  auto cs = std::make_unique<ClientSession>();
  if (int rv = gnutls_certificate_allocate_credentials(&cs->cred); rv < 0) return Fail(GnutlsError("credentials", rv));
  // Just the first configured certificate is loaded as the client's own.
  if (!config.certificates.empty()) {
    if (auto r = SetKeyPair(cs->cred, config.certificates.front()); !r) return Fail(r.error());
  }
  // Early data is what allows 0-RTT on a resumed session. QUIC does not use the TLS EndOfEarlyData
  // message, hence the last flag.
  if (int rv = gnutls_init(&cs->session, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
      rv < 0)
    return Fail(GnutlsError("tls session", rv));
  if (int rv = gnutls_priority_set_direct(cs->session, kQuicPriority, nullptr); rv < 0)
    return Fail(GnutlsError("tls priority", rv));
  if (ngtcp2_crypto_gnutls_configure_client_session(cs->session) != 0)
    return Fail(Error("tls: configuring the QUIC session failed"));
  // GnuTLS hands this pointer back to callbacks, and ngtcp2's GnuTLS helpers expect to find their
  // ngtcp2_crypto_conn_ref there.
  gnutls_session_set_ptr(cs->session, ptr);
  if (int rv = gnutls_credentials_set(cs->session, GNUTLS_CRD_CERTIFICATE, cs->cred); rv < 0)
    return Fail(GnutlsError("tls credentials", rv));
  if (auto r = SetAlpn(cs->session, config.next_protos, 0); !r) return Fail(r.error());
  // SNI carries DNS names, not IP addresses. Leaving it out does not change which name the
  // certificate is checked against.
  if (send_server_name && !config.server_name.empty() && !common::netip::ParseAddr(config.server_name))
    gnutls_server_name_set(cs->session, GNUTLS_NAME_DNS, config.server_name.data(), config.server_name.size());
  // The chain is checked by our own hook, not by GnuTLS.
  gnutls_session_set_verify_function(cs->session, &VerifyHookClient);
  // A ticket that GnuTLS cannot load is not an error: the result is ignored and the handshake goes
  // on without resumption.
  if (ticket != nullptr && !ticket->empty() && !config.session_tickets_disabled) {
    (void)gnutls_session_set_data(cs->session, ticket->data(), ticket->size());
  }
  return cs;
}

// ---- Server.

struct ServerContext::Replay {
  std::mutex mu;
  // Key bytes mapped to the time they expire. AddReplayEntry gets a pointer to this map itself,
  // not to the Replay around it.
  std::map<std::string, std::time_t> seen;
};

namespace {

// GnuTLS calls this for early data. A return of 0 means the key is new and now recorded;
// GNUTLS_E_DB_ENTRY_EXISTS makes GnuTLS treat the data as a replay.
int AddReplayEntry(void* ptr, std::time_t expires, const gnutls_datum_t* key, const gnutls_datum_t*) {
  auto* replay = static_cast<std::map<std::string, std::time_t>*>(ptr);
  const std::time_t now = std::time(nullptr);
  // Drops expired entries before the lookup and the size check, so old keys do not use up the
  // limit. An entry that expires at 100 is still held at 100 and goes at 101.
  for (auto it = replay->begin(); it != replay->end();) it = it->second < now ? replay->erase(it) : std::next(it);
  std::string k(reinterpret_cast<const char*>(key->data), key->size);
  if (replay->contains(k)) return GNUTLS_E_DB_ENTRY_EXISTS;
  // A bound on the window's memory: past it, early data is refused.
  if (replay->size() >= 65536) return GNUTLS_E_DB_ENTRY_EXISTS;
  replay->emplace(std::move(k), expires);
  return 0;
}

}  // namespace

// The body runs before members are destroyed, so the map in `replay_` is still there while the
// anti-replay object that points to it is released.
ServerContext::~ServerContext() {
  if (anti_replay_) gnutls_anti_replay_deinit(anti_replay_);
  if (ticket_key_.data) gnutls_free(ticket_key_.data);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

// Prepares what the server's sessions share: credentials, ticket key and, with 0-RTT, the replay
// window. On failure `sc` frees the parts already made.
Result<ServerContextPtr> ServerContext::New(ServerTLSPtr tls, bool allow_0rtt) {
  std::shared_ptr<ServerContext> sc(new ServerContext());
  sc->tls_ = std::move(tls);
  sc->allow_0rtt_ = allow_0rtt;
  if (int rv = gnutls_certificate_allocate_credentials(&sc->cred_); rv < 0)
    return Fail(GnutlsError("credentials", rv));
  if (auto r = SetKeyPair(sc->cred_, sc->tls_->certificate); !r) return Fail(r.error());
  // The key is random for each context, so a ticket issued by one context cannot be resumed with
  // another, nor after a restart.
  if (int rv = gnutls_session_ticket_key_generate(&sc->ticket_key_); rv < 0)
    return Fail(GnutlsError("ticket key", rv));
  if (allow_0rtt) {
    sc->replay_ = std::make_unique<Replay>();
    if (int rv = gnutls_anti_replay_init(&sc->anti_replay_); rv < 0) return Fail(GnutlsError("anti-replay", rv));
    gnutls_anti_replay_set_add_function(sc->anti_replay_, &AddReplayEntry);
    gnutls_anti_replay_set_ptr(sc->anti_replay_, &sc->replay_->seen);
  }
  return sc;
}

// The caller owns the returned session and has to release it with gnutls_deinit. The session
// borrows `cred_` and `anti_replay_`, so this context must outlive it.
Result<gnutls_session_t> ServerContext::NewSession(void* ptr) {
  gnutls_session_t s = nullptr;
  unsigned flags = GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA;
  if (allow_0rtt_) flags |= GNUTLS_ENABLE_EARLY_DATA;
  if (int rv = gnutls_init(&s, flags); rv < 0) return Fail(GnutlsError("tls session", rv));
  // The session is a raw handle here, so errors after gnutls_init must leave through this helper
  // or the handle leaks.
  auto fail = [&](Error e) -> Result<gnutls_session_t> {
    gnutls_deinit(s);
    return Fail(std::move(e));
  };
  if (int rv = gnutls_priority_set_direct(s, kQuicPriority, nullptr); rv < 0)
    return fail(GnutlsError("tls priority", rv));
  if (ngtcp2_crypto_gnutls_configure_server_session(s) != 0)
    return fail(Error("tls: configuring the QUIC session failed"));
  gnutls_session_set_ptr(s, ptr);
  if (int rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_); rv < 0)
    return fail(GnutlsError("tls credentials", rv));
  if (int rv = gnutls_session_ticket_enable_server(s, &ticket_key_); rv < 0)
    return fail(GnutlsError("tls tickets", rv));
  // QUIC requires 0xffffffff as the early data size in a ticket; the real limits come from QUIC's
  // own flow control.
  if (allow_0rtt_) {
    gnutls_anti_replay_enable(s, anti_replay_);
    gnutls_record_set_max_early_data_size(s, 0xffffffffu);
  }
  // Fails the handshake when the client shares none of the names in `tls_->alpn`; if several
  // match, the server's order decides.
  if (auto r = SetAlpn(s, tls_->alpn, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE); !r)
    return fail(r.error());
  // Two modes ask for a certificate but let the client go on without one. The default branch takes
  // the modes that require it, and would also treat a newly added mode as strict.
  switch (tls_->client_auth) {
    case tls::ClientAuthType::kNoClientCert: break;
    case tls::ClientAuthType::kRequestClientCert:
    case tls::ClientAuthType::kVerifyClientCertIfGiven:
      gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUEST);
      break;
    default: gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE); break;
  }
  // Set even for modes without chain verification, because the presence check and the callback are
  // separate from it.
  if (tls_->client_auth != tls::ClientAuthType::kNoClientCert) gnutls_session_set_verify_function(s, &VerifyHookServer);
  return s;
}

}  // namespace zentra::transport::quic::crypto

namespace zentra::transport::quic {

// Collects a server's TLS settings; no GnuTLS object is made until ServerContext::New. A key pair
// or client CA that fails to load is returned as an error.
Result<ServerTLSPtr> NewServerTLS(std::string_view certificate, std::string_view private_key,
                                  std::vector<std::string> alpn, std::string_view client_auth_type,
                                  std::string_view client_ca, const constant::Path* path) {
  auto pair = component::ca::LoadTLSKeyPair(certificate, private_key, path);
  if (!pair) return Fail(pair.error());
  auto out = std::make_shared<ServerTLS>();
  out->certificate = std::move(*pair);
  out->alpn = std::move(alpn);
  out->client_auth = component::tls::ClientAuthTypeFromString(client_auth_type);
  // With no client CA given, `client_cas` keeps its default and no pool is loaded.
  if (!client_ca.empty()) {
    auto pool = component::ca::LoadCertificates(client_ca, path);
    if (!pool) return Fail(pool.error());
    out->client_cas = *pool;
  }
  return ServerTLSPtr(std::move(out));
}

}  // namespace zentra::transport::quic
