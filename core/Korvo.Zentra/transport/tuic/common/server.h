#pragma once
// What the TUIC server hands on and the contract of its version handlers.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <atomic>
#include <list>
#include <memory>

#include "common/coro/owned.h"
#include "common/net/buffered_conn.h"
#include "common/net/deadline/signal.h"
#include "common/net/contract/conn.h"
#include "constant/metadata.h"
#include "constant/tunnel.h"
#include "transport/quic/quic.h"
#include "transport/tuic/common/client.h"
#include "transport/tuic/common/reader.h"
#include "transport/tuic/common/wire.h"

namespace zentra::transport::tuic {

/// Amends a connection's record before routing (the inbound's additions).
using Addition = std::function<void(constant::Metadata&)>;
using Additions = std::vector<Addition>;
/// Sets the record's in-user.
Addition WithInUser(std::string user);

/// Receives each proxied TCP stream with its SOCKS-form destination.
using HandleTcpFn = std::function<Task<Result<void>>(net::ConnPtr conn, Bytes destination, Additions additions)>;
/// Receives each complete proxied UDP packet; answers go through its write-back.
using HandleUdpFn =
    std::function<Result<void>(Bytes destination, constant::UDPPacketPtr packet, Additions additions)>;

/// Offered by the UDP packets the handlers pass on: the QUIC connection's
/// remote address behind the association's name ("tuic-<uuid>-<id>"),
/// which is the packet's `LocalAddr`; and the association's id.
class PacketSource {
 public:
  virtual ~PacketSource() = default;
  virtual net::Addr RawAddr() const = 0;
  virtual std::uint32_t Assoc() const = 0;
};

/// A UUID's canonical text (lower-case 8-4-4-4-12).
std::string UuidText(const std::array<std::uint8_t, 16>& raw);

/// A connection's authentication, settled once (success, failure or
/// time-out); commands wait for it. On the connection's executor.
class AuthSettlement {
 public:
  bool Settled() const { return settled_; }
  bool Ok() const { return ok_; }
  const std::string& User() const { return user_; }
  /// Takes effect the first time only; false afterwards.
  bool Settle(bool ok, std::string user);
  Task<void> Wait();

 private:
  bool settled_ = false;
  bool ok_ = false;
  std::string user_;
  net::deadline::Notifier signal_;
};

/// The associations of one connection by id, at most `limit` (the least
/// recently used goes first). On the connection's executor.
template <class Id, class State>
class AssociationTable {
 public:
  explicit AssociationTable(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}
  template <class Make>
  State& Get(Id id, Make make) {
    if (auto it = map_.find(id); it != map_.end()) {
      order_.splice(order_.end(), order_, it->second.second);
      return *it->second.first;
    }
    while (map_.size() >= limit_) {
      map_.erase(order_.front());
      order_.pop_front();
    }
    auto at = order_.insert(order_.end(), id);
    return *map_.emplace(id, std::pair{make(), at}).first->second.first;
  }
  /// The removed association, when there was one.
  std::unique_ptr<State> Remove(Id id) {
    auto it = map_.find(id);
    if (it == map_.end()) return nullptr;
    auto out = std::move(it->second.first);
    order_.erase(it->second.second);
    map_.erase(it);
    return out;
  }
  std::size_t Size() const { return map_.size(); }

 private:
  std::size_t limit_;
  std::map<Id, std::pair<std::unique_ptr<State>, typename std::list<Id>::iterator>> map_;
  std::list<Id> order_;
};

/// Sends an answer payload from `source` on one association.
using AnswerFn =
    std::function<Task<Result<void>>(quic::Connection&, std::span<const std::byte> payload, const Address& source)>;

/// One complete packet a handler passes on. Its `LocalAddr` names the
/// association ("tuic-<connection uuid>-<id>"); its answers go back with
/// `answer` on the connection's executor, from whatever context they come,
/// until the client has dissociated.
constant::UDPPacketPtr NewServerPacket(common::coro::Owned<quic::Connection> conn,
                                       std::shared_ptr<std::atomic<bool>> write_closed, AnswerFn answer, Bytes data,
                                       const std::string& connection_uuid, std::uint32_t assoc, net::Addr raw,
                                       net::Addr in);

/// The close codes of a failed and of a missing authentication.
inline constexpr std::uint64_t kAuthenticationFailedCode = 0xFFFFFFF1;
inline constexpr std::uint64_t kAuthenticationTimeoutCode = 0xFFFFFFF2;

/// One version's handler of one connection. The server calls it on the
/// connection's executor, from one task per stream and datagram.
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  virtual bool AuthOk() const = 0;
  /// One datagram, version byte included.
  virtual Task<Result<void>> HandleMessage(std::span<const std::byte> datagram) = 0;
  /// One bidirectional stream, its first byte not yet read.
  virtual Task<Result<void>> HandleStream(std::unique_ptr<net::BufferedConn> conn) = 0;
  /// The authentication time-out has passed.
  virtual void HandleTimeout() = 0;
  /// One unidirectional stream, its first byte not yet read.
  virtual Task<Result<void>> HandleUniStream(net::BufferedConn& reader) = 0;
};

/// What both versions' handlers share: the connection and its handle for
/// answers from other contexts, the authentication, the associations, the
/// time-out and the commands of a unidirectional stream. `Proto` names the
/// version's commands (its `Commands`); the version checks an
/// `Authenticate` and takes a `Packet` (`Option` and `Association` are its
/// own; an association has `write_closed`).
template <class Proto, class Option, class Association>
class ServerHandlerBase : public ServerHandler {
 public:
  ServerHandlerBase(std::shared_ptr<const Option> o, quic::ConnectionPtr conn, asio::any_io_executor owner,
                    const std::array<std::uint8_t, 16>& uuid)
      : opt_(std::move(o)), conn_(*conn), owned_(std::move(owner), conn), uuid_text_(UuidText(uuid)),
        assocs_(opt_->MaxAssociations) {}
  ~ServerHandlerBase() override { owned_.Close(); }

  bool AuthOk() const final { return auth_.Ok(); }

  void HandleTimeout() final {
    if (auth_.Settled()) return;
    conn_.CloseWithError(kAuthenticationTimeoutCode, "AuthenticationTimeout");
    auth_.Settle(false, {});
  }

  Task<Result<void>> HandleUniStream(net::BufferedConn& reader) final {
    ConnReader r(reader);
    auto head = co_await Proto::ReadCommandHead(r);
    if (!head) co_return Fail(head.error());
    switch (head->TYPE) {
      case Proto::CommandType::Authenticate: {
        auto a = co_await Proto::ReadAuthenticateWithHead(*head, r);
        if (!a) co_return Fail(a.error());
        co_return Authenticate(*a);
      }
      case Proto::CommandType::Packet: {
        auto p = co_await Proto::ReadPacketWithHead(*head, r);
        if (!p) co_return Fail(p.error());
        co_return co_await ForwardPacket(std::move(*p), UdpRelayMode::kQuic);
      }
      case Proto::CommandType::Dissociate: {
        auto d = co_await Proto::ReadDissociateWithHead(*head, r);
        if (!d) co_return Fail(d.error());
        if (auto a = assocs_.Remove(d->ASSOC_ID)) a->write_closed->store(true);
        co_return Result<void>{};
      }
      default:
        co_return Result<void>{};
    }
  }

 protected:
  /// Checks the client's `Authenticate` and settles with `SettleAuth`; an
  /// error settles nothing.
  virtual Result<void> Authenticate(const typename Proto::Authenticate& a) = 0;
  /// Takes one `Packet` that came in `mode`.
  virtual Task<Result<void>> ForwardPacket(typename Proto::Packet p, UdpRelayMode mode) = 0;

  /// The first settlement only; a failed one closes the connection.
  void SettleAuth(bool ok, std::string user) {
    if (auth_.Settled()) return;
    if (!ok) conn_.CloseWithError(kAuthenticationFailedCode, "AuthenticationFailed");
    auth_.Settle(ok, std::move(user));
  }

  std::shared_ptr<const Option> opt_;
  quic::Connection& conn_;
  common::coro::Owned<quic::Connection> owned_;
  std::string uuid_text_;
  AuthSettlement auth_;
  AssociationTable<typename Proto::AssocId, Association> assocs_;
};

}  // namespace zentra::transport::tuic
