#pragma once
// The time service: asks a time server (SNTP over UDP) at start and then at
// a fixed interval, keeps the measured clock offset for `ntp::Now`, and can
// also set the system clock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/buf/socks_addr.h"
#include "common/coro/asio.h"
#include "common/errors/error.h"
#include "component/proxydialer/proxydialer.h"
#include "context/context.h"
#include "ntp/ntp.h"

namespace zentra::ntp::service {

/// What one exchange with a time server gave.
struct Reply {
  /// The server's transmit time.
  TimePoint time;
  /// Server time minus system time: ((T2 - T1) + (T3 - T4)) / 2.
  std::chrono::nanoseconds offset{0};
};

/// One SNTP exchange (version 4, client mode) with `server` through `dialer`,
/// bounded by 5 s. Errors name what was wrong with the reply.
Task<Result<Reply>> Query(const context::Context& ctx, component::proxydialer::SingDialer& dialer,
                          const common::buf::SocksAddr& server);

/// How the service sets the system clock; replaceable so tests never touch it.
using SystemTimeSetter = std::function<Result<void>(TimePoint)>;
/// The setter in use (settimeofday unless replaced); null restores it.
void SetSystemTimeSetter(SystemTimeSetter setter);

class Service : public std::enable_shared_from_this<Service> {
 public:
  /// `dialer_proxy` empty: direct; else the proxy of that name, looked up at
  /// each query.
  Service(common::buf::SocksAddr server, std::chrono::minutes interval, std::string dialer_proxy, bool sync_system_time);
  /// Logs the start and runs the update loop on a task of its own.
  void Start();
  /// Logs the stop and ends the loop; the offset returns to 0.
  void Stop();
  std::chrono::nanoseconds Offset() const { return std::chrono::nanoseconds(offset_.load()); }

 private:
  Task<Result<void>> Update();
  Task<void> LoopUpdate();

  common::buf::SocksAddr server_;
  std::chrono::minutes interval_;
  component::proxydialer::SingDialerPtr dialer_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  std::atomic<std::int64_t> offset_{0};
  bool sync_system_time_;
  std::uint64_t clock_id_ = 0;
};

/// Stops the running service, then starts one for `address` (host:port) when
/// it is not empty and `interval_minutes` is above 0.
void ReCreateNTPService(const std::string& address, std::int64_t interval_minutes, const std::string& dialer_proxy,
                        bool write_to_system);

}  // namespace zentra::ntp::service
