#include "transport/tuic/v5/server.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <list>

#include "common/net/deadline/signal.h"
#include "common/utils/uuid.h"
#include "common/coro/owned.h"
#include "transport/tuic/v5/protocol.h"
#include "transport/tuic/v5/udp.h"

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

// One association of a connection: the client's dissociation and the
// reassembly of its fragments.
struct Association {
  std::shared_ptr<std::atomic<bool>> write_closed = std::make_shared<std::atomic<bool>>(false);
  Defragger defrag;
  std::list<std::uint16_t>::iterator order;
  explicit Association(Defragger::Clock now) : defrag(std::move(now)) {}
};

// One complete packet handed on; its answers go back on its association, in
// the mode it came in, from whatever context the tunnel answers on.
class ServerPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr, public PacketSource {
 public:
  ServerPacket(common::coro::Owned<quic::Connection> conn, std::shared_ptr<std::atomic<bool>> write_closed,
               std::uint16_t assoc, UdpRelayMode mode, std::size_t max_packet, Bytes data, net::Addr from,
               net::Addr raw, net::Addr in)
      : conn_(std::move(conn)), write_closed_(std::move(write_closed)), assoc_(assoc), mode_(mode),
        max_packet_(max_packet), data_(std::move(data)), from_(std::move(from)), raw_(std::move(raw)),
        in_(std::move(in)) {}

  std::span<const std::byte> Data() const override { return data_; }
  void Drop() override { Bytes().swap(data_); }
  net::Addr LocalAddr() const override { return from_; }
  net::Addr InAddr() const override { return in_; }
  net::Addr RawAddr() const override { return raw_; }

  Task<Result<std::size_t>> WriteBackTo(std::span<const std::byte> data, const net::Addr& from) override {
    if (write_closed_->load()) co_return Fail(net::ErrClosed);
    auto send = [data, addr = NewAddressFromAddr(from), assoc = assoc_, mode = mode_,
                 max = max_packet_](quic::Connection& c) -> Task<Result<void>> {
      co_return co_await SendPacket(c, assoc, mode, max, data, addr);
    };
    auto sending = conn_.Call(std::move(send));
    auto sent = co_await std::move(sending);
    if (!sent) co_return Fail(sent.error());
    co_return data.size();
  }

 private:
  common::coro::Owned<quic::Connection> conn_;
  std::shared_ptr<std::atomic<bool>> write_closed_;
  std::uint16_t assoc_;
  UdpRelayMode mode_;
  std::size_t max_packet_;
  Bytes data_;
  net::Addr from_, raw_, in_;
};

class V5Handler final : public ServerHandler {
 public:
  V5Handler(std::shared_ptr<const ServerOption> o, quic::ConnectionPtr conn, asio::any_io_executor owner,
            const std::array<std::uint8_t, 16>& uuid)
      : opt_(std::move(o)), conn_ptr_(conn), conn_(*conn), owned_(std::move(owner), conn), uuid_(uuid),
        uuid_text_(UuidText(uuid)) {}
  ~V5Handler() override { owned_.Close(); }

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
        co_return co_await ForwardPacket(std::move(*p), UdpRelayMode::kQuic);
      }
      case CommandType::Dissociate: {
        auto d = co_await ReadDissociateWithHead(*head, r);
        if (!d) co_return Fail(d.error());
        if (auto it = assocs_.find(d->ASSOC_ID); it != assocs_.end()) {
          it->second->write_closed->store(true);
          order_.erase(it->second->order);
          assocs_.erase(it);
        }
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
    co_return co_await ForwardPacket(std::move(*p), UdpRelayMode::kNative);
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

  // The association of `id`, made when new; the least recently used one goes
  // when the connection has too many.
  Association& AssociationOf(std::uint16_t id) {
    auto it = assocs_.find(id);
    if (it != assocs_.end()) {
      order_.splice(order_.end(), order_, it->second->order);
      return *it->second;
    }
    while (!order_.empty() && assocs_.size() >= std::max<std::size_t>(opt_->MaxAssociations, 1)) {
      assocs_.erase(order_.front());
      order_.pop_front();
    }
    auto a = std::make_unique<Association>(opt_->Now);
    a->order = order_.insert(order_.end(), id);
    return *assocs_.emplace(id, std::move(a)).first->second;
  }

  // A packet of an authenticated client goes to the UDP callback once it is
  // whole, with a way to answer on its association.
  Task<Result<void>> ForwardPacket(Packet p, UdpRelayMode mode) {
    co_await WaitSettled();
    if (!auth_ok_) co_return Result<void>{};
    Association& a = AssociationOf(p.ASSOC_ID);
    if (a.write_closed->load()) co_return Result<void>{};
    auto whole = a.defrag.Feed(std::move(p));
    if (!whole) co_return Result<void>{};
    const auto destination = whole->ADDR.SocksAddr();
    const std::size_t max = static_cast<std::size_t>(std::max(opt_->MaxUdpRelayPacketSize, 1));
    net::Addr from{"tuic", fmt::format("tuic-{}-{}", uuid_text_, whole->ASSOC_ID), 0};
    auto packet = std::make_shared<ServerPacket>(owned_, a.write_closed, whole->ASSOC_ID, mode, max,
                                                 std::move(whole->DATA), std::move(from), conn_.RemoteAddr(),
                                                 conn_.LocalAddr());
    if (!opt_->UdpFn) co_return Result<void>{};
    Additions additions;
    additions.push_back(WithInUser(auth_uuid_));
    co_return opt_->UdpFn(destination, std::move(packet), std::move(additions));
  }

  std::shared_ptr<const ServerOption> opt_;
  quic::ConnectionPtr conn_ptr_;
  quic::Connection& conn_;
  common::coro::Owned<quic::Connection> owned_;
  std::map<std::uint16_t, std::unique_ptr<Association>> assocs_;
  std::list<std::uint16_t> order_;
  std::array<std::uint8_t, 16> uuid_;
  std::string uuid_text_;
  bool settled_ = false;
  bool auth_ok_ = false;
  std::string auth_uuid_;
  net::deadline::Notifier settled_signal_;
};

}  // namespace

std::unique_ptr<ServerHandler> NewServerHandler(std::shared_ptr<const ServerOption> option, quic::ConnectionPtr conn,
                                                asio::any_io_executor owner, const std::array<std::uint8_t, 16>& uuid) {
  return std::make_unique<V5Handler>(std::move(option), std::move(conn), std::move(owner), uuid);
}

}  // namespace zentra::transport::tuic::v5
