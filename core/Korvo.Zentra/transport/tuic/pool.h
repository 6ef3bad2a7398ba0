#pragma once
// The TUIC client pool: the one object through which an outbound reaches a
// TUIC server. It keeps clients of one version in two lists (TCP relays and
// UDP associations), per dialer; each request goes to the least loaded
// client of its dialer, a client at its stream limit makes room for a new
// one, clients idle for more than 30 minutes are retired by the next
// request of their role, and the clients of one dialer share one QUIC
// transport (one local UDP port) when the dial function allows it.

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "transport/tuic/common/client.h"

namespace zentra::transport::tuic {

namespace v4 {
struct ClientOption;
}
namespace v5 {
struct ClientOption;
}

struct PoolOptions {
  /// Equal keys name the same dialer (equal settings); empty: each dialer
  /// object is a dialer of its own.
  std::function<std::string(const constant::Dialer&)> dialer_key;
  /// The clock of the idle sweep (the steady clock when empty).
  std::function<std::chrono::steady_clock::time_point()> now;
};

class PoolClient : public std::enable_shared_from_this<PoolClient> {
 public:
  static std::shared_ptr<PoolClient> NewV4(std::shared_ptr<const v4::ClientOption> option, PoolOptions o = {});
  static std::shared_ptr<PoolClient> NewV5(std::shared_ptr<const v5::ClientOption> option, PoolOptions o = {});
  ~PoolClient();

  /// One TCP relay; the connection holds the pool.
  Task<Result<net::ConnPtr>> DialContextWithDialer(const context::Context& ctx, const constant::Metadata& m,
                                                   constant::Dialer& dialer, DialFunc dial);
  /// One UDP association; the packet connection holds the pool.
  Task<Result<net::PacketConnPtr>> ListenPacketWithDialer(const context::Context& ctx, const constant::Metadata& m,
                                                          constant::Dialer& dialer, DialFunc dial);

  /// The clients of a role, most recently made first.
  std::vector<std::shared_ptr<Client>> Clients(bool udp);
  /// How many transports are kept for sharing.
  std::size_t Transports();

  /// Idle clients older than this are retired.
  static constexpr std::chrono::minutes kIdle{30};

 private:
  struct Entry {
    std::shared_ptr<Client> client;
    std::string dialer;
  };
  struct Role {
    std::mutex mu;
    std::list<Entry> clients;
  };
  PoolClient(std::shared_ptr<const v4::ClientOption> v4, std::shared_ptr<const v5::ClientOption> v5, PoolOptions o);

  std::string KeyOf(const constant::Dialer& d) const;
  std::chrono::steady_clock::time_point Now() const;
  std::shared_ptr<Client> GetClient(bool udp, const std::string& dialer);
  std::shared_ptr<Client> NewClient(bool udp, const std::string& dialer);
  DialFunc Bind(DialFunc dial, std::string dialer);
  template <class Op>
  auto Request(bool udp, constant::Dialer& dialer, DialFunc dial, Op op) -> decltype(op(std::declval<Client&>(), dial));

  std::shared_ptr<const v4::ClientOption> v4_;
  std::shared_ptr<const v5::ClientOption> v5_;
  PoolOptions opt_;
  std::mutex dial_mu_;
  std::map<std::string, DialResult> dial_results_;
  Role tcp_, udp_;
};
using PoolClientPtr = std::shared_ptr<PoolClient>;

}  // namespace zentra::transport::tuic
