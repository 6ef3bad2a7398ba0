#pragma once
// The local DNS handler as the dns adapter reaches it: serving DNS over a
// stream and answering one query message. The DNS side installs its handler
// at start-up; until then both calls fail with `ErrNoHandler`.

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "common/coro/asio.h"
#include "common/errors/error.h"
#include "common/net/contract/conn.h"
#include "component/resolver/resolver.h"
#include "context/context.h"

namespace zentra::component::dnsrelay {

/// "local dns handler not installed".
inline const Error ErrNoHandler{"local dns handler not installed"};

/// One answer of `RelayDnsPacket`: packed into the caller's buffer when it
/// fits there, else held in memory of its own.
struct PacketAnswer {
  std::size_t size = 0;
  std::vector<std::byte> own;  ///< the answer, when the buffer was too small
  /// The answer's bytes; `buffer` is the one given to `RelayDnsPacket`.
  std::span<const std::byte> Bytes(std::span<const std::byte> buffer) const {
    return own.empty() ? buffer.first(size) : std::span<const std::byte>(own);
  }
};

class Relay {
 public:
  virtual ~Relay() = default;
  /// Serves DNS over `conn` (two-byte big-endian length, message) until a read
  /// fails; a `read_timeout` of zero sets none.
  virtual Task<Result<void>> RelayDnsConn(const context::Context& ctx, common::net::Conn& conn,
                                          std::chrono::milliseconds read_timeout) = 0;
  /// Answers the query message `query` into `answer` (or memory of its own
  /// when it is larger), cut to `limit` bytes when `limit` is not zero. A
  /// query that does not parse is an error; a failing handler gives a
  /// server-failure answer.
  virtual Task<Result<PacketAnswer>> RelayDnsPacket(const context::Context& ctx, std::span<const std::byte> query,
                                                   std::span<std::byte> answer, std::size_t limit) = 0;
};
using RelayPtr = std::shared_ptr<Relay>;

/// The installed handler; empty until the DNS side fills it.
extern resolver::AtomicPtr<Relay> RelaySlot;

/// The local DNS server's handler chain as the relays reach it.
class LocalServer {
 public:
  virtual ~LocalServer() = default;
  virtual Task<Result<dns::msg::Msg>> ServeMsg(const context::Context& ctx, const dns::msg::Msg& query) = 0;
};
/// Empty while no local DNS server is configured.
extern resolver::AtomicPtr<LocalServer> LocalDnsServerSlot;

/// The local server's answer; "couldn't find ip" without one.
Task<Result<dns::msg::Msg>> ServeMsg(const context::Context& ctx, const dns::msg::Msg& query);

/// Through the installed handler, or `ErrNoHandler`.
Task<Result<void>> RelayDnsConn(const context::Context& ctx, common::net::Conn& conn,
                                std::chrono::milliseconds read_timeout);
Task<Result<PacketAnswer>> RelayDnsPacket(const context::Context& ctx, std::span<const std::byte> query,
                                          std::span<std::byte> answer, std::size_t limit);

}  // namespace zentra::component::dnsrelay
