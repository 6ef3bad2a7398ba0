/*
 * Serves the proxied streams and UDP packets of one connection. Both are parsed first, then wait
 * for the authentication to settle, and only then reach the configured callbacks. A stream's
 * callback gets a `HeldConn`, whose writes park on a `ResponseGate` shared with `HandleStream`;
 * that method writes the `Response` on the stream itself and then opens the gate. A packet goes to
 * `UdpFn` with a closure that answers in the mode the packet came in.
 */
#include "transport/tuic/v4/server.h"

#include <openssl/crypto.h>

#include "transport/tuic/v4/protocol.h"
#include "transport/tuic/v4/udp.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::tuic::v4 {

namespace {

// The writes of a relayed stream wait until its `Response` is on the stream.
struct ResponseGate {
  bool open = false;
  // Only wakes the waiters; `open` holds the state, so it must be set before this is notified.
  net::deadline::Notifier opened;
};

// Only writes are held back: the callback can read from the stream at once, before the `Response`
// is out.
class HeldConn final : public net::Conn, public net::Wrapper {
 public:
  HeldConn(std::shared_ptr<net::BufferedConn> inner, std::shared_ptr<ResponseGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override { return inner_->Read(into); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    if (!gate_->open) {
      auto ex = co_await asio::this_coro::executor;
      net::deadline::Parker p(ex, {&gate_->opened});
      while (!gate_->open) co_await p.Park();
    }
    co_return co_await inner_->Write(from);
  }
  Result<void> Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(net::Deadline at) override { return inner_->SetDeadline(at); }
  Result<void> SetReadDeadline(net::Deadline at) override { return inner_->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(net::Deadline at) override { return inner_->SetWriteDeadline(at); }
  net::Layer* Upstream() const override { return inner_.get(); }

 private:
  std::shared_ptr<net::BufferedConn> inner_;
  std::shared_ptr<ResponseGate> gate_;
};

struct Association {
  // Shared, because it is also passed on to the packets, whose use of it must not depend on this
  // entry staying in `assocs_`.
  std::shared_ptr<std::atomic<bool>> write_closed = std::make_shared<std::atomic<bool>>(false);
};

class V4Handler final : public ServerHandlerBase<Commands, ServerOption, Association> {
 public:
  using ServerHandlerBase::ServerHandlerBase;

  Task<Result<void>> HandleMessage(std::span<const std::byte> datagram) override {
    BytesReader r(datagram);
    auto p = co_await ReadPacket(r);
    if (!p) co_return Fail(p.error());
    co_return co_await ForwardPacket(std::move(*p), UdpRelayMode::kNative);
  }

  Task<Result<void>> HandleStream(std::unique_ptr<net::BufferedConn> conn) override {
    ConnReader r(*conn);
    auto connect = co_await ReadConnect(r);
    if (!connect) co_return Fail(connect.error());
    co_await auth_.Wait();
    // A stream on a connection that failed to authenticate is closed without a `Response`, and the
    // callback never sees it.
    if (!auth_.Ok()) co_return conn->Close();
    // Kept until the `Response` is written, also when the callback has let
    // go of the stream (a refusal).
    std::shared_ptr<net::BufferedConn> stream(std::move(conn));
    auto gate = std::make_shared<ResponseGate>();
    auto destination = connect->ADDR.SocksAddr();
    net::ConnPtr held = std::make_unique<HeldConn>(stream, gate);
    auto handing = opt_->TcpFn(std::move(held), std::move(destination), Additions());
    auto handled = co_await std::move(handing);
    Response response;
    response.REPLY = handled ? kReplySucceeded : kReplyFailed;
    Bytes wire;
    response.WriteTo(wire);
    // A refusal by the callback is no error of this handler: the result stays a success, and only
    // a failed write of the `Response` is reported.
    Result<void> out;
    // Goes to `stream` and not through the `HeldConn`, which would wait for the gate that is
    // opened only further down.
    auto w = co_await stream->Write(wire);
    if (!w) {
      (void)stream->Close();
      out = Fail(w.error());
    } else if (!handled) {
      (void)stream->Close();
    }
    // Reached after success, refusal and a failed write alike, since a parked write waits for
    // nothing else. In the last two cases it then meets a closed stream.
    gate->open = true;
    gate->opened.NotifyAll();
    co_return out;
  }

 private:
  Result<void> Authenticate(const v4::Authenticate& a) override {
    bool ok = false;
    // Compares all tokens without stopping at a match, so the time taken does not tell which one
    // fitted. With no tokens configured, `ok` stays false.
    for (const auto& t : opt_->Tokens) ok |= CRYPTO_memcmp(t.data(), a.TKN.data(), t.size()) == 0;
    SettleAuth(ok, {});
    return {};
  }

  Task<Result<void>> ForwardPacket(Packet p, UdpRelayMode mode) override {
    co_await auth_.Wait();
    if (!auth_.Ok()) co_return Result<void>{};
    // `a` refers into the association table, which drops old entries, so keep suspension points
    // out of the lines that use it.
    Association& a = assocs_.Get(p.ASSOC_ID, [] { return std::make_unique<Association>(); });
    if (a.write_closed->load() || !opt_->UdpFn) co_return Result<void>{};
    // Clamped before the cast, as -1 would otherwise become a huge limit. At 0, `SendPacket`
    // refuses any native answer that has a payload.
    const std::size_t max = static_cast<std::size_t>(std::max(opt_->MaxUdpRelayPacketSize, 0));
    AnswerFn answer = [assoc = p.ASSOC_ID, mode, max](quic::Connection& c, std::span<const std::byte> payload,
                                                     const Address& source) {
      return SendPacket(c, assoc, mode, max, payload, source);
    };
    auto packet = NewServerPacket(owned_, a.write_closed, std::move(answer), std::move(p.DATA), uuid_text_,
                                  p.ASSOC_ID, conn_.RemoteAddr(), conn_.LocalAddr());
    co_return opt_->UdpFn(p.ADDR.SocksAddr(), std::move(packet), Additions{});
  }
};

}  // namespace

std::unique_ptr<ServerHandler> NewServerHandler(std::shared_ptr<const ServerOption> option, quic::ConnectionPtr conn,
                                                asio::any_io_executor owner, const std::array<std::uint8_t, 16>& uuid) {
  return std::make_unique<V4Handler>(std::move(option), std::move(conn), std::move(owner), uuid);
}

}  // namespace zentra::transport::tuic::v4
