#include "transport/tuic/v5/server.h"

#include <openssl/crypto.h>

#include "transport/tuic/v5/protocol.h"
#include "transport/tuic/v5/udp.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::tuic::v5 {

namespace {

// One association of a connection: the client's dissociation and the
// reassembly of its fragments.
struct Association {
  std::shared_ptr<std::atomic<bool>> write_closed = std::make_shared<std::atomic<bool>>(false);
  Defragger defrag;
  explicit Association(Defragger::Clock now) : defrag(std::move(now)) {}
};

class V5Handler final : public ServerHandlerBase<Commands, ServerOption, Association> {
 public:
  using ServerHandlerBase::ServerHandlerBase;

  Task<Result<void>> HandleMessage(std::span<const std::byte> datagram) override {
    BytesReader r(datagram);
    auto head = co_await ReadCommandHead(r);
    if (!head) co_return Fail(head.error());
    if (head->TYPE != CommandType::Packet) co_return Result<void>{};
    auto p = co_await ReadPacketWithHead(*head, r);
    if (!p) co_return Fail(p.error());
    co_return co_await ForwardPacket(std::move(*p), UdpRelayMode::kNative);
  }

  Task<Result<void>> HandleStream(std::unique_ptr<net::BufferedConn> conn) override {
    ConnReader r(*conn);
    auto connect = co_await ReadConnect(r);
    if (!connect) co_return Fail(connect.error());
    co_await auth_.Wait();
    if (!auth_.Ok()) co_return conn->Close();
    auto destination = connect->ADDR.SocksAddr();
    // Built outside the awaited call: g++ 12 cannot keep an initializer
    // list in a coroutine frame.
    Additions additions;
    additions.push_back(WithInUser(auth_.User()));
    co_return co_await opt_->TcpFn(std::move(conn), std::move(destination), std::move(additions));
  }

 private:
  Result<void> Authenticate(const v5::Authenticate& a) override {
    auto user = opt_->Users.find(a.UUID);
    bool ok = false;
    if (user != opt_->Users.end()) {
      auto want = GenToken(conn_, a.UUID, user->second);
      if (!want) return Fail(want.error());  // nothing settled
      ok = CRYPTO_memcmp(want->data(), a.TOKEN.data(), want->size()) == 0;
    }
    SettleAuth(ok, ok ? UuidText(a.UUID) : UuidText({}));
    return {};
  }

  // A packet of an authenticated client goes to the UDP callback once it is
  // whole, with a way to answer on its association in the mode it came in.
  Task<Result<void>> ForwardPacket(Packet p, UdpRelayMode mode) override {
    co_await auth_.Wait();
    if (!auth_.Ok()) co_return Result<void>{};
    Association& a = assocs_.Get(p.ASSOC_ID, [&] { return std::make_unique<Association>(opt_->Now); });
    if (a.write_closed->load()) co_return Result<void>{};
    auto whole = a.defrag.Feed(std::move(p));
    if (!whole || !opt_->UdpFn) co_return Result<void>{};
    const std::size_t max = static_cast<std::size_t>(std::max(opt_->MaxUdpRelayPacketSize, 1));
    AnswerFn answer = [assoc = whole->ASSOC_ID, mode, max](quic::Connection& c, std::span<const std::byte> payload,
                                                          const Address& source) {
      return SendPacket(c, assoc, mode, max, payload, source);
    };
    auto packet = NewServerPacket(owned_, a.write_closed, std::move(answer), std::move(whole->DATA), uuid_text_,
                                  whole->ASSOC_ID, conn_.RemoteAddr(), conn_.LocalAddr());
    Additions additions;
    additions.push_back(WithInUser(auth_.User()));
    co_return opt_->UdpFn(whole->ADDR.SocksAddr(), std::move(packet), std::move(additions));
  }
};

}  // namespace

std::unique_ptr<ServerHandler> NewServerHandler(std::shared_ptr<const ServerOption> option, quic::ConnectionPtr conn,
                                                asio::any_io_executor owner, const std::array<std::uint8_t, 16>& uuid) {
  return std::make_unique<V5Handler>(std::move(option), std::move(conn), std::move(owner), uuid);
}

}  // namespace zentra::transport::tuic::v5
