#include "component/tls/conn.h"
#include "component/tls/uconn.h"

#include <algorithm>
#include <array>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "common/netip/addr.h"

namespace zentra::component::tls {

namespace net = common::net;

namespace {

constexpr std::size_t kChunk = 16 * 1024;
// What one read of the connection below takes: four whole records of the
// largest size, header and expansion included. A read of less than a record
// would take two system calls for each record of a bulk stream.
constexpr std::size_t kFill = 4 * (5 + kChunk + 256);
constexpr auto kCloseNotifyTimeout = std::chrono::seconds(5);

int GroupNid(CurveID id) {
  switch (id) {
    case CurveID::kP256: return NID_X9_62_prime256v1;
    case CurveID::kP384: return NID_secp384r1;
    case CurveID::kP521: return NID_secp521r1;
    case CurveID::kX25519: return NID_X25519;
    case CurveID::kX448: return NID_X448;
  }
  return NID_undef;
}

std::string WireAlpn(const std::vector<std::string>& protos) {
  std::string out;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    out += static_cast<char>(p.size());
    out += p;
  }
  return out;
}

std::vector<std::string> ParseWireAlpn(const unsigned char* in, unsigned int len) {
  std::vector<std::string> out;
  unsigned int i = 0;
  while (i < len) {
    const unsigned int n = in[i++];
    if (n > len - i) break;
    out.emplace_back(reinterpret_cast<const char*>(in + i), n);
    i += n;
  }
  return out;
}

// TLS 1.2 suite names for code points, in the given order.
std::string CipherListOf(SSL* ssl, const std::vector<std::uint16_t>& ids) {
  std::string out;
  for (auto id : ids) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
    const SSL_CIPHER* c = SSL_CIPHER_find(ssl, bytes);
    if (c == nullptr || (id >> 8) == 0x13) continue;  // TLS 1.3 suites are not configurable
    if (!out.empty()) out += ':';
    out += SSL_CIPHER_get_name(c);
  }
  return out;
}

}  // namespace

OpenSSLConn::OpenSSLConn(net::ConnPtr inner, const Config& config, Side side, const HelloShape* shape)
    : link_(std::make_shared<Link>()), config_(config), side_(side) {
  link_->inner = std::move(inner);
  if (auto r = Setup(shape); !r) setup_error_ = r.error();
}

OpenSSLConn::~OpenSSLConn() {
  if (!closed_ && link_->sending > 0) CloseAfterSending();
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

Result<void> OpenSSLConn::Setup(const HelloShape* shape) {
  const bool client = side_ == Side::kClient;
  ctx_ = SSL_CTX_new(client ? TLS_client_method() : TLS_server_method());
  if (ctx_ == nullptr) return Fail(Error(TakeSslErrors("tls: cannot create context")));
  SSL_CTX_set_min_proto_version(ctx_, config_.min_version ? config_.min_version : TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, config_.max_version ? config_.max_version : TLS1_3_VERSION);
  SSL_CTX_set_mode(ctx_, SSL_MODE_AUTO_RETRY);
  if (config_.session_tickets_disabled) SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
  if (config_.renegotiation == RenegotiationSupport::kNever) SSL_CTX_set_options(ctx_, SSL_OP_NO_RENEGOTIATION);

  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) return Fail(Error(TakeSslErrors("tls: cannot create connection")));
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(in_, -1);
  SSL_set_bio(ssl_, in_, out_);

  if (shape != nullptr) {
    if (!shape->ciphersuites.empty() && SSL_set_ciphersuites(ssl_, shape->ciphersuites.c_str()) != 1)
      return Fail(Error(TakeSslErrors("tls: bad cipher suites")));
    if (!shape->cipher_list.empty() && SSL_set_cipher_list(ssl_, shape->cipher_list.c_str()) != 1)
      return Fail(Error(TakeSslErrors("tls: bad cipher list")));
    if (!shape->groups.empty() && SSL_set1_groups_list(ssl_, shape->groups.c_str()) != 1)
      return Fail(Error(TakeSslErrors("tls: bad groups")));
    if (!shape->sigalgs.empty() && SSL_set1_sigalgs_list(ssl_, shape->sigalgs.c_str()) != 1)
      return Fail(Error(TakeSslErrors("tls: bad signature algorithms")));
  }
  if (!config_.cipher_suites.empty()) {
    const auto list = CipherListOf(ssl_, config_.cipher_suites);
    if (list.empty() || SSL_set_cipher_list(ssl_, list.c_str()) != 1)
      return Fail(Error(TakeSslErrors("tls: no supported cipher suite")));
  }
  if (!config_.curve_preferences.empty()) {
    std::vector<int> nids;
    for (auto c : config_.curve_preferences)
      if (int nid = GroupNid(c); nid != NID_undef) nids.push_back(nid);
    if (nids.empty() || SSL_set1_groups(ssl_, nids.data(), static_cast<long>(nids.size())) != 1)
      return Fail(Error(TakeSslErrors("tls: no supported group")));
  }

  for (std::size_t i = 0; i < config_.certificates.size() && i < 1; ++i) {
    const auto& pair = config_.certificates[i];
    if (pair.certificate.empty() || !pair.private_key) continue;
    if (SSL_use_certificate(ssl_, pair.certificate.front().get()) != 1 ||
        SSL_use_PrivateKey(ssl_, pair.private_key.get()) != 1)
      return Fail(Error(TakeSslErrors("tls: bad certificate")));
    for (std::size_t k = 1; k < pair.certificate.size(); ++k)
      SSL_add1_chain_cert(ssl_, pair.certificate[k].get());
  }

  SSL_CTX_set_cert_verify_callback(ctx_, &OpenSSLConn::VerifyCallback, this);
  if (client) {
    SSL_set_connect_state(ssl_);
    if (config_.server_name.empty() && !config_.insecure_skip_verify)
      return Fail(Error("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config"));
    if (!config_.server_name.empty() && !common::netip::ParseAddr(config_.server_name))
      SSL_set_tlsext_host_name(ssl_, config_.server_name.c_str());
    if (config_.root_cas)
      SSL_set1_verify_cert_store(ssl_, config_.root_cas->Store());
    else
      SSL_CTX_set_default_verify_paths(ctx_);
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
    // A browser shape brings its own ALPN list, as the browser would send it.
    alpn_ = shape != nullptr ? shape->alpn : config_.next_protos;
    if (auto r = SetOfferedAlpn(alpn_); !r) return r;
  } else {
    SSL_set_accept_state(ssl_);
    int mode = SSL_VERIFY_NONE;
    switch (config_.client_auth) {
      case ClientAuthType::kNoClientCert: break;
      case ClientAuthType::kRequestClientCert:
      case ClientAuthType::kVerifyClientCertIfGiven: mode = SSL_VERIFY_PEER; break;
      case ClientAuthType::kRequireAnyClientCert:
      case ClientAuthType::kRequireAndVerifyClientCert:
        mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        break;
    }
    if (config_.client_cas) SSL_set1_verify_cert_store(ssl_, config_.client_cas->Store());
    SSL_set_verify(ssl_, mode, nullptr);
    SSL_CTX_set_alpn_select_cb(ctx_, &OpenSSLConn::SelectAlpn, this);
  }
  return {};
}

Result<void> OpenSSLConn::SetOfferedAlpn(std::vector<std::string> protos) {
  if (handshake_started_) return Fail(Error("tls: handshake already started"));
  alpn_ = std::move(protos);
  const auto wire = WireAlpn(alpn_);
  // An empty list removes the extension.
  if (SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned int>(wire.size())) != 0)
    return Fail(Error(TakeSslErrors("tls: bad ALPN list")));
  return {};
}

int OpenSSLConn::SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                     unsigned int inlen, void* arg) {
  auto* self = static_cast<OpenSSLConn*>(arg);
  self->peer_alpn_ = ParseWireAlpn(in, inlen);
  // Our preference order decides; no common protocol means no ALPN.
  for (const auto& mine : self->config_.next_protos) {
    unsigned int i = 0;
    while (i < inlen) {
      const unsigned int n = in[i];
      if (n + 1 > inlen - i) break;
      if (n == mine.size() && std::equal(mine.begin(), mine.end(), in + i + 1)) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += n + 1;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

int OpenSSLConn::VerifyCallback(X509_STORE_CTX* store, void* arg) { return static_cast<OpenSSLConn*>(arg)->Verify(store); }

int OpenSSLConn::Verify(X509_STORE_CTX* store) {
  RawCerts raw;
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) raw.push_back(CertificateDER(sk_X509_value(chain, i)));
  } else if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
    raw.push_back(CertificateDER(leaf));
  }
  const bool client = side_ == Side::kClient;
  bool verify = client ? !config_.insecure_skip_verify
                       : (config_.client_auth == ClientAuthType::kVerifyClientCertIfGiven ||
                          config_.client_auth == ClientAuthType::kRequireAndVerifyClientCert);
  if (verify) {
    X509_STORE_CTX_set_time(store, 0, std::chrono::system_clock::to_time_t(config_.Now()));
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
    if (client) {
      if (common::netip::ParseAddr(config_.server_name))
        X509_VERIFY_PARAM_set1_ip_asc(param, config_.server_name.c_str());
      else
        X509_VERIFY_PARAM_set1_host(param, config_.server_name.c_str(), 0);
    }
    if (X509_verify_cert(store) <= 0) {
      const int code = X509_STORE_CTX_get_error(store);
      std::string text = std::string("tls: failed to verify certificate: x509: ") +
                         X509_verify_cert_error_string(code);
      verify_error_ = Error(std::move(text));
      ERR_clear_error();
      return 0;
    }
  }
  if (config_.verify_peer_certificate) {
    if (auto r = config_.verify_peer_certificate(raw); !r) {
      verify_error_ = r.error();
      return 0;
    }
  }
  return 1;
}

Error OpenSSLConn::SslError(int ret, std::string_view what) {
  if (verify_error_) {
    ERR_clear_error();
    return *verify_error_;
  }
  const int code = SSL_get_error(ssl_, ret);
  if (code == SSL_ERROR_ZERO_RETURN) return net::ErrEof;
  return Error(TakeSslErrors(what));
}

void OpenSSLConn::TakeSealed() {
  const std::size_t n = BIO_ctrl_pending(out_);
  if (n == 0) return;
  auto& q = link_->queue;
  const std::size_t at = q.size();
  q.resize(at + n);
  const int got = BIO_read(out_, q.data() + at, static_cast<int>(n));
  q.resize(at + (got > 0 ? static_cast<std::size_t>(got) : 0));
}

Task<Result<void>> OpenSSLConn::Flush() {
  const std::size_t before = link_->queue.size();
  TakeSealed();
  // Nothing of ours: what waits was queued by a read and goes out by itself.
  if (link_->queue.size() == before) co_return link_->write_error ? Fail(*link_->write_error) : Result<void>{};
  co_return co_await Link::Send(link_);
}

void OpenSSLConn::FlushInBackground() {
  TakeSealed();
  Link::SendInBackground(link_, *executor_);
}

Task<Result<void>> OpenSSLConn::Fill() {
  std::array<std::byte, kFill> buf;
  auto n = co_await link_->inner->Read(buf);
  // Closing while a close_notify is on its way out ends reads by a deadline.
  if (!n) co_return Fail(closed_ ? net::ErrClosed : n.error());
  BIO_write(in_, buf.data(), static_cast<int>(*n));
  co_return Result<void>{};
}

Task<Result<void>> OpenSSLConn::Handshake() {
  if (handshake_result_) co_return *handshake_result_;
  executor_ = co_await asio::this_coro::executor;
  co_await handshake_mu_.Acquire();
  if (!handshake_result_) {
    handshake_started_ = true;
    handshake_result_ = co_await RunHandshake();
  }
  handshake_mu_.Release();
  co_return *handshake_result_;
}

Task<Result<void>> OpenSSLConn::RunHandshake() {
  if (setup_error_) co_return Fail(*setup_error_);
  if (closed_) co_return Fail(net::ErrClosed);
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    const int code = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    const Error failure = code == SSL_ERROR_NONE || code == SSL_ERROR_WANT_READ
                              ? Error("")
                              : SslError(r, "tls: handshake failure");
    // What OpenSSL wrote (the next flight, or the alert of a failure) goes out first.
    auto flushed = co_await Flush();
    if (code == SSL_ERROR_NONE) {
      if (!flushed) co_return Fail(flushed.error());
      co_return Result<void>{};
    }
    if (code != SSL_ERROR_WANT_READ) co_return Fail(failure);
    if (!flushed) co_return Fail(flushed.error());
    if (auto f = co_await Fill(); !f) co_return Fail(f.error());
  }
}

Task<Result<std::size_t>> OpenSSLConn::Read(std::span<std::byte> into) {
  if (auto h = co_await Handshake(); !h) co_return Fail(h.error());
  if (into.empty()) co_return std::size_t{0};
  for (;;) {
    if (closed_) co_return Fail(net::ErrClosed);
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl_, into.data(), into.size(), &n);
    // The outcome is settled before the flush below can suspend: a write
    // running meanwhile resets the connection's state and the error queue, and
    // a want-read would then read as a failure.
    const int code = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    if (code == SSL_ERROR_NONE) {
      // Records already read join this read (peers often send one small
      // record per write); a record not whole yet, an end or a failure is
      // left to the next read.
      std::size_t more = 0;
      while (n < into.size() && SSL_read_ex(ssl_, into.data() + n, into.size() - n, &more) == 1) n += more;
      ERR_clear_error();
    }
    std::optional<Error> failure;
    if (code == SSL_ERROR_ZERO_RETURN)
      failure = net::ErrEof;
    else if (code != SSL_ERROR_NONE && code != SSL_ERROR_WANT_READ)
      failure = SslError(r, "tls: read failure");
    // What the read wrote itself (a key update's answer, an alert) goes out
    // behind the records already sealed, without this read waiting for it:
    // a writer may be waiting for the peer to read, and the peer's writer
    // for us.
    FlushInBackground();
    if (code == SSL_ERROR_NONE) co_return n;
    if (failure) co_return Fail(*failure);
    if (auto f = co_await Fill(); !f) co_return Fail(f.error());
  }
}

Task<Result<std::size_t>> OpenSSLConn::Write(std::span<const std::byte> from) {
  if (auto h = co_await Handshake(); !h) co_return Fail(h.error());
  co_return co_await SealAndSend(from, 0);
}

Task<Result<std::size_t>> OpenSSLConn::SealAndSend(std::span<const std::byte> from, std::size_t sealed) {
  // Up to four records are sealed before they are sent; `sealed` counts
  // toward the first four.
  std::size_t done = 0;
  while (done < from.size()) {
    if (closed_) co_return Fail(net::ErrClosed);
    if (write_shut_) co_return Fail(ErrShutdown);
    const std::size_t len = std::min(from.size() - done, 4 * kChunk - sealed);
    sealed = 0;
    ERR_clear_error();
    std::size_t n = 0;
    if (SSL_write_ex(ssl_, from.data() + done, len, &n) != 1) co_return Fail(SslError(0, "tls: write failure"));
    done += n;
    if (auto f = co_await Flush(); !f) co_return Fail(f.error());
  }
  if (sealed > 0)
    if (auto f = co_await Flush(); !f) co_return Fail(f.error());
  co_return from.size();
}

Task<Result<std::size_t>> OpenSSLConn::WriteHeadBody(std::span<const std::byte> head, std::span<const std::byte> body) {
  if (auto h = co_await Handshake(); !h) co_return Fail(h.error());
  const std::size_t total = head.size() + body.size();
  if (head.size() >= kChunk || total <= kChunk) {
    // Nothing to seal in place: one write of the joined bytes. A joined
    // write of one record is sealed before anything waits, so the buffer of
    // the connection serves it; a longer one gets its own.
    std::vector<std::byte> own;
    std::vector<std::byte>& joined = total <= kChunk ? head_record_ : own;
    joined.assign(head.begin(), head.end());
    joined.insert(joined.end(), body.begin(), body.end());
    auto r = co_await SealAndSend(joined, 0);
    if (!r) co_return Fail(r.error());
    co_return total;
  }
  // The head with as much of the body as fills a record's plaintext (the
  // 16 KiB records OpenSSL cuts a write into), so that the records match
  // those of the joined write.
  const std::size_t first = kChunk - head.size();
  head_record_.assign(head.begin(), head.end());
  head_record_.insert(head_record_.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(first));
  if (closed_) co_return Fail(net::ErrClosed);
  if (write_shut_) co_return Fail(ErrShutdown);
  ERR_clear_error();
  std::size_t n = 0;
  if (SSL_write_ex(ssl_, head_record_.data(), head_record_.size(), &n) != 1)
    co_return Fail(SslError(0, "tls: write failure"));
  auto r = co_await SealAndSend(body.subspan(first), kChunk);
  if (!r) co_return Fail(r.error());
  co_return total;
}

Result<void> OpenSSLConn::QueueCloseNotify() {
  if (closed_) return Fail(net::ErrClosed);
  if (!handshake_result_ || !*handshake_result_) return Fail(ErrEarlyCloseWrite);
  if (write_shut_) return {};
  write_shut_ = true;
  ERR_clear_error();
  // Our side only: the peer's close_notify is read as end of stream later.
  SSL_shutdown(ssl_);
  return {};
}

Task<Result<void>> OpenSSLConn::Shutdown() {
  if (!handshake_result_ || !*handshake_result_) co_return Result<void>{};
  if (auto r = QueueCloseNotify(); !r) co_return r;
  co_return co_await Flush();
}

Result<void> OpenSSLConn::CloseWrite() {
  if (auto r = QueueCloseNotify(); !r) return r;
  // The close_notify goes out behind the writes already waiting, in order.
  FlushInBackground();
  return {};
}

// A close_notify still on its way out gets a few seconds before the
// connection below closes; reads end at once.
void OpenSSLConn::CloseAfterSending() {
  link_->CloseAfterSending(kCloseNotifyTimeout);
}

Result<void> OpenSSLConn::Close() {
  if (closed_) return Fail(net::ErrClosed);
  closed_ = true;
  if (link_->sending > 0) {
    CloseAfterSending();
    return {};
  }
  return link_->inner->Close();
}

std::uint16_t OpenSSLConn::Version() const { return ssl_ != nullptr ? static_cast<std::uint16_t>(SSL_version(ssl_)) : 0; }

std::size_t OpenSSLConn::DrainDecrypted(std::span<std::byte> into) {
  std::size_t n = 0;
  // Only what the current record holds: a read beyond it would take the
  // input buffer for a record.
  while (n < into.size() && SSL_pending(ssl_) > 0) {
    std::size_t got = 0;
    const std::size_t want = std::min(into.size() - n, static_cast<std::size_t>(SSL_pending(ssl_)));
    if (SSL_read_ex(ssl_, into.data() + n, want, &got) != 1) break;
    n += got;
  }
  ERR_clear_error();
  return n;
}

std::size_t OpenSSLConn::DrainReceived(std::span<std::byte> into) {
  const int r = BIO_read(in_, into.data(), static_cast<int>(std::min<std::size_t>(into.size(), INT32_MAX)));
  return r > 0 ? static_cast<std::size_t>(r) : 0;
}

bool OpenSSLConn::HasDecrypted() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }
bool OpenSSLConn::HasReceived() const { return in_ != nullptr && BIO_ctrl_pending(in_) > 0; }

ConnectionState OpenSSLConn::State() const {
  ConnectionState s;
  s.handshake_complete = SSL_is_init_finished(ssl_) == 1;
  if (!s.handshake_complete) return s;
  s.version = static_cast<std::uint16_t>(SSL_version(ssl_));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) s.cipher_suite = SSL_CIPHER_standard_name(c);
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl_, &proto, &len);
  if (proto != nullptr) s.negotiated_protocol.assign(reinterpret_cast<const char*>(proto), len);
  if (const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) s.server_name = name;
  if (side_ == Side::kServer) {
    if (X509* leaf = SSL_get0_peer_certificate(ssl_)) s.peer_certificates.push_back(CertificateDER(leaf));
  }
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) s.peer_certificates.push_back(CertificateDER(sk_X509_value(chain, i)));
  }
  return s;
}

std::unique_ptr<Conn> Client(net::ConnPtr inner, const Config& config) {
  return std::make_unique<OpenSSLConn>(std::move(inner), config, Conn::Side::kClient);
}

std::unique_ptr<Conn> Server(net::ConnPtr inner, const Config& config) {
  if (!config.encrypted_client_hello_keys.empty()) return NewUServer(std::move(inner), config);
  return std::make_unique<OpenSSLConn>(std::move(inner), config, Conn::Side::kServer);
}

}  // namespace zentra::component::tls
