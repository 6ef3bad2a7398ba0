/*
 * Stands in for a live connection without a network. Calls that would open, accept, send or
 * receive fail at once with `ErrClosed`, while the handshake counts as done, so code under test
 * never waits here. The one piece of state is the public `controller`, which a test reads after
 * the code under test has installed something.
 */
#pragma once
// Test helper: a QUIC connection that carries nothing and keeps the
// congestion controller installed on it; tests override what they watch.

#include "transport/quic/quic.h"

namespace zentra::transport::tuic::fake {

class FakeConnection : public quic::Connection {
 public:
  /// The controller last installed; null while none was.
  common::congestion::CongestionControlPtr controller;

  Task<Result<quic::StreamPtr>> OpenStream(bool, common::net::Deadline) override { co_return Fail(common::net::ErrClosed); }
  Task<Result<quic::StreamPtr>> OpenUniStream(bool, common::net::Deadline) override {
    co_return Fail(common::net::ErrClosed);
  }
  Task<Result<quic::StreamPtr>> AcceptStream(common::net::Deadline) override { co_return Fail(common::net::ErrClosed); }
  Task<Result<quic::StreamPtr>> AcceptUniStream(common::net::Deadline) override {
    co_return Fail(common::net::ErrClosed);
  }
  Result<void> SendDatagram(std::span<const std::byte>) override { return Fail(common::net::ErrClosed); }
  Task<Result<std::string>> ReceiveDatagram(common::net::Deadline) override { co_return Fail(common::net::ErrClosed); }
  // Zero agrees with `SendDatagram`, which refuses every payload.
  std::size_t MaxDatagramSize() const override { return 0; }
  Task<Result<void>> HandshakeComplete() override { co_return Result<void>{}; }
  // Takes ownership; the controller installed before is destroyed by the assignment.
  void SetCongestionControl(common::congestion::CongestionControlPtr cc) override { controller = std::move(cc); }
  void SetStreamHook(quic::StreamHook) override {}
  bool HandshakeDone() const override { return true; }
  // Reports success but records nothing: `CloseError` stays empty afterwards, so a test that
  // watches closing has to override this.
  Result<void> CloseWithError(std::uint64_t, std::string) override { return {}; }
  std::optional<Error> CloseError() const override { return std::nullopt; }
  // Finishes at once instead of waiting for an end of the connection, although `CloseError`
  // reports none.
  Task<Error> Done() override { co_return common::net::ErrClosed; }
  Result<std::string> ExportKeyingMaterial(std::string_view, std::string_view, std::size_t) const override {
    return Fail(common::net::ErrClosed);
  }
  std::string NegotiatedProtocol() const override { return {}; }
  std::string ServerName() const override { return {}; }
  bool Used0RTT() const override { return false; }
  quic::ConnStat Stat() const override { return {}; }
  // The ports differ (1 here, 2 for the remote end), so a test can tell which address it was
  // given.
  common::net::Addr LocalAddr() const override { return {"udp", "127.0.0.1", 1}; }
  common::net::Addr RemoteAddr() const override { return {"udp", "127.0.0.1", 2}; }
  component::tls::RawCerts PeerCertificates() const override { return {}; }
  Result<void> MigrateTo(common::net::PacketConnPtr) override { return Fail(common::net::ErrClosed); }
  void SetSendGate(std::shared_ptr<quic::SendGate>) override {}
};

}  // namespace zentra::transport::tuic::fake
