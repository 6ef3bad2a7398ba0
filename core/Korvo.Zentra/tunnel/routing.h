#pragma once
// The steps the stream road, the UDP road and the DNS dialer share: metadata
// repair and pre-handling, proxy resolution by special proxy, mode and rules,
// the dial retry loop and the routing log lines.

#include <chrono>
#include <memory>
#include <shared_mutex>

#include "common/net/contract/conn.h"
#include "component/resolver/resolver.h"
#include "component/slowdown/slowdown.h"
#include "constant/metadata.h"
#include "constant/rule.h"
#include "constant/tunnel.h"
#include "context/context.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/tunnel.h"

namespace zentra::tunnel {

using component::resolver::ErrIPNotFound;

/// Taken exclusively by the table setters; readers hold it only to take a
/// consistent pair of snapshots.
std::shared_mutex& ConfigLock();

Task<void> HandleTCP(common::net::ConnPtr conn, constant::MetadataPtr metadata);
/// `constant::Tunnel::DialTCP` of the process's tunnel.
Task<Result<constant::DialedStream>> DialTCPStream(constant::MetadataPtr metadata, std::span<const std::byte> first);
void HandleUDP(constant::UDPPacketPtr packet, constant::MetadataPtr metadata);
/// See `Tunnel::HasUDPRoom` and `Tunnel::WaitUDPRoom`.
bool HasUDPRoom();
Task<void> WaitUDPRoom();
constant::NatTable& UDPNatTable();
/// See `Tunnel::EndUDPSession`.
void EndUDPSessionOf(std::string_view key);

/// Unmaps an IPv4-mapped destination and moves an IP-literal host into it.
void FixMetadata(constant::Metadata& m);
bool NeedLookupIP(const constant::Metadata& m);
/// Fake-IP and mapping reverse look-up, hosts aliases.
Result<void> PreHandleMetadata(constant::Metadata& m);

/// A copy without host name when the DNS mode is redir-host or hosts and the
/// address is valid; else a plain copy.
constant::Metadata Pure(const constant::Metadata& m);

struct Resolution {
  constant::ProxyPtr proxy;
  constant::RulePtr rule;  ///< null when no rule chose the proxy
};
/// The proxy for a connection: its special proxy, else by mode and rules.
Task<Result<Resolution>> ResolveMetadata(constant::Metadata& m);

using component::resolver::RandIP;
using component::resolver::ResolveIPWithResolver;

/// Errors after which another dial attempt is pointless.
bool ShouldStopRetry(const Error& err);

/// Up to 10 attempts, waiting 10 ms doubling to 1 s (with jitter) between
/// them, until `ctx` ends. `attempt(ctx)` gives a `Task<Result<T>>`;
/// `on_error(err)` hears every failure.
template <class T, class Attempt, class OnError>
Task<Result<T>> Retry(const context::Context& ctx, Attempt& attempt, OnError& on_error) {
  using namespace std::chrono_literals;
  component::slowdown::SlowDown sd(component::slowdown::Backoff(2, true, 10ms, 1s));
  Result<T> out = co_await attempt(ctx);
  for (int tried = 1;; ++tried) {
    if (out) co_return std::move(out);
    on_error(out.error());
    if (ShouldStopRetry(out.error())) co_return std::move(out);
    if (co_await sd.Wait(ctx) || tried == 10) co_return std::move(out);
    out = co_await attempt(ctx);
  }
}

/// The info line of a routed connection.
void LogMetadata(const constant::Metadata& m, const constant::Rule* rule, const constant::Connection& conn);
/// The same, with the connection's chain (what `Chains()` gives) at hand.
void LogMetadata(const constant::Metadata& m, const constant::Rule* rule, const constant::Chain& chain);
/// The warning line of a failed dial attempt.
void LogMetadataErr(const constant::Metadata& m, const constant::Rule* rule, const constant::ProxyAdapter& proxy,
                    const Error& err);
/// The record with its type name and every field, for warnings.
std::string GoString(const constant::Metadata& m);
/// The rule as trackers record it; null for no rule.
std::optional<statistic::RuleRef> RuleRefOf(const constant::Rule* rule);

}  // namespace zentra::tunnel
