#pragma once
// The process-wide TCP keep-alive settings and their one rule: while disabled
// keep-alive is off, else on with the configured idle time and interval; a
// zero idle time, interval or probe count takes 15 s, 15 s and 9 probes.

#include <atomic>
#include <chrono>

#include "common/errors/error.h"
#include "common/net/contract/conn.h"

namespace zentra::component::keepalive {

/// Written by the executor on every general update.
extern std::atomic<std::chrono::nanoseconds> GlobalKeepAliveIdle;
extern std::atomic<std::chrono::nanoseconds> GlobalKeepAliveInterval;
extern std::atomic<bool> GlobalKeepAliveDisabled;

inline constexpr std::chrono::seconds kDefaultIdle{15};
inline constexpr std::chrono::seconds kDefaultInterval{15};
inline constexpr int kDefaultCount = 9;

struct KeepAliveConfig {
  bool Enable = false;
  std::chrono::nanoseconds Idle{0};
  std::chrono::nanoseconds Interval{0};
  int Count = 0;
};

/// The settings as they stand now.
KeepAliveConfig Current();

/// Switches keep-alive on `fd` as `config` says (zero values take the
/// defaults; times are whole seconds, at least 1).
Result<void> SetKeepAliveConfig(int fd, const KeepAliveConfig& config);

/// Applies the current settings to the TCP socket below `conn`; a connection
/// without one, and any failure, is ignored.
void TcpKeepAlive(common::net::Conn& conn);

}  // namespace zentra::component::keepalive
