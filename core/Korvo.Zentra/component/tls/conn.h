#pragma once
// The engine's TLS connection: OpenSSL over memory buffers, driven by the
// connection it wraps (and owns). Client and server sides; the handshake runs
// at the first Read or Write, or when `Handshake` is called.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "common/net/contract/conn.h"
#include "common/net/send_queue.h"
#include "component/tls/buffers.h"
#include "component/tls/config.h"

namespace zentra::component::tls {

using common::net::Task;

/// A write after our close_notify went out.
inline const Error ErrShutdown{"tls: protocol is shutdown"};
/// `CloseWrite` before the handshake completed.
inline const Error ErrEarlyCloseWrite{"tls: CloseWrite called before handshake complete"};

/// The parts of a client's hello that a browser shape sets, as OpenSSL lists
/// (':'-separated names). Empty members keep OpenSSL's defaults.
struct HelloShape {
  std::string ciphersuites;  // TLS 1.3 suites
  std::string cipher_list;   // TLS 1.2 and earlier
  std::string groups;
  std::string sigalgs;
  /// Offered ALPN protocols, in place of the settings' list.
  std::vector<std::string> alpn;
};

/// What a finished handshake settled.
struct ConnectionState {
  bool handshake_complete = false;
  std::uint16_t version = 0;
  std::string cipher_suite;
  std::string negotiated_protocol;
  std::string server_name;  // the SNI the client sent (the inner one under ECH)
  bool ech_accepted = false;
  /// The peer's certificates, DER, leaf first.
  RawCerts peer_certificates;
};

/// A TLS connection of the engine: client or server, over the connection it
/// wraps (and owns). The handshake runs at the first Read or Write, or when
/// `Handshake` is called.
class Conn : public common::net::Conn, public common::net::Wrapper, public common::net::HalfCloser {
 public:
  enum class Side { kClient, kServer };

  /// Runs the handshake once; later calls give the first result.
  virtual Task<Result<void>> Handshake() = 0;
  /// Sends close_notify and waits until it went out; reading goes on. Does
  /// nothing before the handshake completed.
  virtual Task<Result<void>> Shutdown() = 0;
  /// What the handshake settled (incomplete before it ends).
  virtual ConnectionState State() const = 0;
  /// The ALPN protocols a client offers; replaced before the handshake only.
  virtual const std::vector<std::string>& OfferedAlpn() const = 0;
  virtual Result<void> SetOfferedAlpn(std::vector<std::string> protos) = 0;
  /// The ALPN protocols the client offered (server side, after its hello).
  virtual const std::vector<std::string>& PeerAlpn() const = 0;
  /// The connection below the TLS layer.
  virtual common::net::Conn& NetConn() = 0;
};

/// The OpenSSL connection over memory buffers, driven by the connection it wraps.
class OpenSSLConn final : public Conn, public RecordBuffers, public HeadBodyWriter {
 public:
  OpenSSLConn(common::net::ConnPtr inner, const Config& config, Side side, const HelloShape* shape = nullptr);
  ~OpenSSLConn() override;

  Task<Result<void>> Handshake() override;
  Task<Result<void>> Shutdown() override;
  /// Ends our sending side with a close_notify alert, which goes out in the
  /// background; the peer reads end of stream, we go on reading. Fails before
  /// the handshake completed. Later writes fail with "tls: protocol is shutdown".
  Result<void> CloseWrite() override;
  ConnectionState State() const override;
  const std::vector<std::string>& OfferedAlpn() const override { return alpn_; }
  Result<void> SetOfferedAlpn(std::vector<std::string> protos) override;
  const std::vector<std::string>& PeerAlpn() const override { return peer_alpn_; }
  common::net::Conn& NetConn() override { return *link_->inner; }

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override;
  /// The head and the body's first bytes fill the first record from a
  /// buffer of the connection; the rest of the body is sealed where it lies.
  Task<Result<std::size_t>> WriteHeadBody(std::span<const std::byte> head, std::span<const std::byte> body) override;
  Result<void> Close() override;
  common::net::Addr LocalAddr() const override { return link_->inner->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return link_->inner->RemoteAddr(); }
  Result<void> SetDeadline(common::net::Deadline at) override { return link_->inner->SetDeadline(at); }
  Result<void> SetReadDeadline(common::net::Deadline at) override { return link_->inner->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(common::net::Deadline at) override { return link_->inner->SetWriteDeadline(at); }
  common::net::Layer* Upstream() const override { return link_->inner.get(); }

  // RecordBuffers: the pending plaintext of the current record, and what sits
  // in the input buffer (OpenSSL reads records exactly, without read-ahead).
  bool IsTLS() const override { return true; }
  bool HandshakeComplete() const override { return handshake_result_.has_value() && handshake_result_->has_value(); }
  std::uint16_t Version() const override;
  common::net::Conn* RawConn() override { return link_->inner.get(); }
  std::size_t DrainDecrypted(std::span<std::byte> into) override;
  std::size_t DrainReceived(std::span<std::byte> into) override;
  bool HasDecrypted() const override;
  bool HasReceived() const override;

 private:
  // The wrapped connection and what goes out on it, shared with sends still
  // on their way out so that they may outlive this object. Every record
  // OpenSSL seals joins the queue right after the call that sealed it; a
  // writer waits for its own records to go out, a read hands what it must
  // send itself (a key update's answer, an alert) to a task of its own and
  // goes on reading.
  using Link = common::net::SendQueue;
  // Moves what OpenSSL wrote for the peer to the end of the queue.
  void TakeSealed();
  // Sends what OpenSSL wrote, and what waits before it, then returns.
  Task<Result<void>> Flush();
  // Queues what OpenSSL wrote and has it sent by a task of its own.
  void FlushInBackground();
  Result<void> QueueCloseNotify();
  void CloseAfterSending();
  Result<void> Setup(const HelloShape* shape);
  Task<Result<void>> RunHandshake();
  // Seals `from` into records and sends them; `sealed` bytes already went
  // into records that wait in the output buffer.
  Task<Result<std::size_t>> SealAndSend(std::span<const std::byte> from, std::size_t sealed);
  Task<Result<void>> Fill();
  Error SslError(int ret, std::string_view what);
  static int VerifyCallback(X509_STORE_CTX* store, void* arg);
  static int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void* arg);
  int Verify(X509_STORE_CTX* store);
  friend struct OpenSSLConnProbe;  // tests reach the OpenSSL object

  std::shared_ptr<Link> link_;
  Config config_;
  Side side_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // bytes from the peer, owned by ssl_
  BIO* out_ = nullptr;  // bytes for the peer, owned by ssl_
  std::vector<std::byte> head_record_;  // the first record of a head-and-body write
  std::vector<std::string> alpn_;
  std::vector<std::string> peer_alpn_;
  std::optional<Error> setup_error_;
  std::optional<Error> verify_error_;
  std::optional<Result<void>> handshake_result_;
  common::coro::Semaphore handshake_mu_{1};
  std::optional<asio::any_io_executor> executor_;  // where the handshake ran
  bool handshake_started_ = false;
  bool write_shut_ = false;
  bool closed_ = false;
};

/// A client connection over `inner` with OpenSSL's own hello.
std::unique_ptr<Conn> Client(common::net::ConnPtr inner, const Config& config);
/// A server connection over `inner`: OpenSSL's, or our core's TLS 1.3 server
/// when `config` holds ECH keys (OpenSSL has no ECH).
std::unique_ptr<Conn> Server(common::net::ConnPtr inner, const Config& config);

}  // namespace zentra::component::tls
