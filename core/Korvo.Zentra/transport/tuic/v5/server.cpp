#include "transport/tuic/v5/server.h"

#include <openssl/crypto.h>

#include "common/net/deadline/signal.h"
#include "common/utils/uuid.h"
#include "transport/tuic/v5/protocol.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::tuic::v5 {

namespace {

std::string UuidText(const std::array<std::uint8_t, 16>& raw) {
  common::utils::UUID u;
  std::copy(raw.begin(), raw.end(), u.begin());
  return common::utils::UUIDString(u);
}

class V5Handler final : public ServerHandler {
 public:
  V5Handler(std::shared_ptr<const ServerOption> o, quic::Connection& conn, const std::array<std::uint8_t, 16>& uuid)
      : opt_(std::move(o)), conn_(conn), uuid_(uuid) {}

  bool AuthOk() const override { return auth_ok_; }

  void HandleTimeout() override {
    if (settled_) return;
    conn_.CloseWithError(kAuthenticationTimeoutCode, "AuthenticationTimeout");
    Settle(false, {});
  }

  Task<Result<void>> HandleUniStream(net::BufferedConn& reader) override {
    ConnReader r(reader);
    auto head = co_await ReadCommandHead(r);
    if (!head) co_return Fail(head.error());
    switch (head->TYPE) {
      case CommandType::Authenticate: {
        auto a = co_await ReadAuthenticateWithHead(*head, r);
        if (!a) co_return Fail(a.error());
        co_return Authenticate(*a);
      }
      case CommandType::Packet: {
        auto p = co_await ReadPacketWithHead(*head, r);
        if (!p) co_return Fail(p.error());
        co_return co_await ForwardPacket(std::move(*p));
      }
      case CommandType::Dissociate: {
        auto d = co_await ReadDissociateWithHead(*head, r);
        if (!d) co_return Fail(d.error());
        co_return Result<void>{};
      }
      default:
        co_return Result<void>{};
    }
  }

  Task<Result<void>> HandleMessage(std::span<const std::byte> datagram) override {
    BytesReader r(datagram);
    auto head = co_await ReadCommandHead(r);
    if (!head) co_return Fail(head.error());
    if (head->TYPE != CommandType::Packet) co_return Result<void>{};
    auto p = co_await ReadPacketWithHead(*head, r);
    if (!p) co_return Fail(p.error());
    co_return co_await ForwardPacket(std::move(*p));
  }

  Task<Result<void>> HandleStream(std::unique_ptr<net::BufferedConn> conn) override {
    ConnReader r(*conn);
    auto connect = co_await ReadConnect(r);
    if (!connect) co_return Fail(connect.error());
    co_await WaitSettled();
    if (!auth_ok_) co_return conn->Close();
    auto destination = connect->ADDR.SocksAddr();
    // Built outside the awaited call: g++ 12 cannot keep an initializer
    // list in a coroutine frame.
    Additions additions;
    additions.push_back(WithInUser(auth_uuid_));
    co_return co_await opt_->TcpFn(std::move(conn), std::move(destination), std::move(additions));
  }

 private:
  Result<void> Authenticate(const v5::Authenticate& a) {
    auto user = opt_->Users.find(a.UUID);
    bool ok = false;
    if (user != opt_->Users.end()) {
      auto want = GenToken(conn_, a.UUID, user->second);
      if (!want) return Fail(want.error());  // nothing settled
      ok = CRYPTO_memcmp(want->data(), a.TOKEN.data(), want->size()) == 0;
    }
    if (settled_) return {};
    if (!ok) conn_.CloseWithError(kAuthenticationFailedCode, "AuthenticationFailed");
    Settle(ok, ok ? UuidText(a.UUID) : UuidText({}));
    return {};
  }

  void Settle(bool ok, std::string user) {
    if (settled_) return;
    auth_ok_ = ok;
    auth_uuid_ = std::move(user);
    settled_ = true;
    settled_signal_.NotifyAll();
  }

  Task<void> WaitSettled() {
    if (settled_) co_return;
    auto ex = co_await asio::this_coro::executor;
    net::deadline::Parker p(ex, {&settled_signal_});
    while (!settled_) co_await p.Park();
  }

  // Until the UDP relay lands, complete packets of authenticated clients are
  // dropped like those of a failed authentication.
  Task<Result<void>> ForwardPacket(Packet p) {
    co_await WaitSettled();
    (void)p;
    co_return Result<void>{};
  }

  std::shared_ptr<const ServerOption> opt_;
  quic::Connection& conn_;
  std::array<std::uint8_t, 16> uuid_;
  bool settled_ = false;
  bool auth_ok_ = false;
  std::string auth_uuid_;
  net::deadline::Notifier settled_signal_;
};

}  // namespace

std::unique_ptr<ServerHandler> NewServerHandler(std::shared_ptr<const ServerOption> option, quic::Connection& conn,
                                                const std::array<std::uint8_t, 16>& uuid) {
  return std::make_unique<V5Handler>(std::move(option), conn, uuid);
}

}  // namespace zentra::transport::tuic::v5
