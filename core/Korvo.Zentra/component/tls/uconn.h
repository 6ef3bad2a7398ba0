#pragma once
// Our own TLS connection: a TLS 1.3 client (with a TLS 1.2 fallback for the
// servers that pick it) that sends browser-shaped hellos, and a TLS 1.3
// server. Built on OpenSSL's primitives only, so the hello, its randoms and
// key shares, the key schedule and the record layer are all ours to read:
// REALITY and ShadowTLS build on them.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/tls/conn.h"
#include "component/tls/hello.h"
#include "component/tls/record.h"

namespace zentra::component::tls {

class UConn final : public Conn, public RecordBuffers {
 public:
  /// A client sending `spec`'s hello, or (for `Side::kServer`) a TLS 1.3 server.
  UConn(common::net::ConnPtr inner, const Config& config, Side side, core::HelloSpec spec = {});
  ~UConn() override;

  /// Builds the client's hello now (it is built at the handshake otherwise),
  /// so that a caller can read or change it first.
  Result<void> BuildHandshakeState();
  /// Gives back the wrapped connection of a client whose handshake has not
  /// started; this object is spent afterwards.
  common::net::ConnPtr ReleaseInner();
  /// The hello: ours (client, once built) or the peer's (server, once read).
  /// A client may change it before the handshake; `Marshal` it after.
  core::ClientHello& Hello() { return hello_; }
  /// The server's random and session ID echo, once its hello arrived.
  const std::string& ServerRandom() const { return server_random_; }
  /// The record layer; its keys change as the handshake goes.
  core::RecordLayer& Records() { return shared_->records; }
  /// Called with the server's hello message before the handshake goes on; an
  /// error aborts it (REALITY checks the server this way).
  std::function<Result<void>(std::string_view server_hello)> on_server_hello;
  /// TLS 1.2: the ECDHE key to send in ClientKeyExchange, made before the
  /// hello; the server must pick its curve.
  std::optional<core::KeyShare> tls12_share;
  /// Server: the TLS 1.3 suite taken when the client offers it (0: the
  /// client's first one we implement).
  std::uint16_t server_suite = 0;
  /// Server: the scheme our CertificateVerify uses whatever the client lists
  /// (0: one the client offers).
  std::uint16_t server_signature_scheme = 0;
  /// Server: the DER of the leaf sent in place of the configured one's (the
  /// configured key still signs).
  std::string server_leaf_der;
  /// Server: the fragment lengths our encrypted flight is shaped to.
  std::vector<std::size_t> server_flight_sizes;
  /// Client: the leaf's public key when the caller knows it from the
  /// certificate's bytes without a parse (null: parse the certificate).
  std::function<std::shared_ptr<EVP_PKEY>(std::string_view leaf_der)> leaf_key_override;
  /// Called with the peer's certificates in place of the chain check when set.
  std::function<Result<void>(const RawCerts&)> verify_override;

  Task<Result<void>> Handshake() override;
  Task<Result<void>> Shutdown() override;
  Result<void> CloseWrite() override;
  ConnectionState State() const override { return state_; }
  const std::vector<std::string>& OfferedAlpn() const override { return spec_.alpn; }
  Result<void> SetOfferedAlpn(std::vector<std::string> protos) override;
  const std::vector<std::string>& PeerAlpn() const override { return peer_alpn_; }
  common::net::Conn& NetConn() override { return *shared_->inner; }

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override;
  Result<void> Close() override;
  common::net::Addr LocalAddr() const override { return shared_->inner->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return shared_->inner->RemoteAddr(); }
  Result<void> SetDeadline(common::net::Deadline at) override { return shared_->inner->SetDeadline(at); }
  Result<void> SetReadDeadline(common::net::Deadline at) override { return shared_->inner->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(common::net::Deadline at) override { return shared_->inner->SetWriteDeadline(at); }
  common::net::Layer* Upstream() const override { return shared_->inner.get(); }

  // RecordBuffers: the rest of the last application record, and the bytes
  // the record layer read ahead.
  bool IsTLS() const override { return true; }
  bool HandshakeComplete() const override { return state_.handshake_complete; }
  std::uint16_t Version() const override { return state_.version; }
  common::net::Conn* RawConn() override { return shared_->inner.get(); }
  std::size_t DrainDecrypted(std::span<std::byte> into) override;
  std::size_t DrainReceived(std::span<std::byte> into) override;
  bool HasDecrypted() const override { return app_pos_ < app_buf_.size(); }
  bool HasReceived() const override { return !shared_->records.Buffered().empty(); }

 private:
  // The wrapped connection and its record layer, shared with a close_notify
  // on its way out so that it may outlive this object.
  struct Shared {
    explicit Shared(common::net::ConnPtr c) : inner(std::move(c)), records(*inner) {}
    common::net::ConnPtr inner;
    core::RecordLayer records;
    int sending = 0;
    bool close_when_sent = false;
  };
  struct Secrets;

  Result<void> SignSessionId();
  Task<Result<void>> RunClient();
  Task<Result<void>> RunClient12(std::string_view server_hello);
  Task<Result<void>> RunServer();
  Task<Result<std::string>> ReadHandshake(std::uint8_t want);
  Task<Result<std::string>> ReadAnyHandshake();
  Task<Result<void>> SendHandshake(std::string_view msg);
  Task<Result<void>> SendAlert(std::uint8_t desc);
  Result<void> CheckPeer(const RawCerts& certs);
  Result<RawCerts> ParseCertificate13(std::string_view body, std::string& context);
  // The peer's CertificateVerify over the transcript so far, then its chain.
  Task<Result<void>> ReadCertificateVerify(const RawCerts& certs, bool by_server);
  // The peer's Finished, keyed from its handshake traffic `secret`.
  Task<Result<void>> ReadFinished(const std::string& secret, bool by_server);
  Result<std::string> DecompressCertificate(std::string_view msg);
  Task<Result<void>> HandlePostHandshake(std::string_view msg);
  static Task<void> SendLater(std::shared_ptr<Shared> shared, std::string record);
  static Task<void> FlushLater(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  Config config_;
  Side side_;
  core::HelloSpec spec_;
  core::ClientHello hello_;
  bool hello_built_ = false;
  std::optional<core::ClientHello> ech_inner_;  // the hello behind an ECH offer
  std::string server_random_;
  std::string hs_buf_;      // handshake bytes read but not yet taken
  std::string app_buf_;     // application data read but not yet taken
  std::size_t app_pos_ = 0;
  std::unique_ptr<Secrets> secrets_;
  ConnectionState state_;
  std::vector<std::string> peer_alpn_;
  std::optional<Result<void>> handshake_result_;
  common::coro::Semaphore handshake_mu_{1};
  common::coro::Semaphore read_mu_{1};
  std::optional<asio::any_io_executor> executor_;
  bool write_shut_ = false;
  bool closed_ = false;
  std::optional<Error> read_error_;
};

/// A client connection over `inner` sending `spec`'s hello.
std::unique_ptr<UConn> NewUClient(common::net::ConnPtr inner, const Config& config, core::HelloSpec spec);
/// Our TLS 1.3 server over `inner`.
std::unique_ptr<UConn> NewUServer(common::net::ConnPtr inner, const Config& config);

}  // namespace zentra::component::tls
