#pragma once
// The engine's resolver pointers (`MainResolverSlot` and the others) and the
// look-ups the dialer, the tunnel and the adapters use: static hosts first,
// then IP literals, then the resolver passed in when it is usable, else the
// system resolver. The DNS side sets them: the executor the main, proxy-server
// and direct ones when it applies a configuration, the engine's start-up the system one.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/coro/asio.h"
#include "common/errors/error.h"
#include "common/netip/addr.h"
#include "common/xsync/published.h"
#include "context/context.h"
#include "dns/msg/msg.h"

namespace zentra::component::resolver {

using common::netip::Addr;
using Addrs = std::vector<Addr>;

inline const Error ErrIPVersion{"ip version error"};
inline const Error ErrIPv6Disabled{"ipv6 disabled"};
inline const Error ErrNoResolver{"no resolver available"};
inline const Error ErrIPNotFound{"couldn't find ip"};

/// A name resolver. Answers may be empty (the name has no address of that
/// family); a failed query is an error.
class Resolver {
 public:
  virtual ~Resolver() = default;
  /// Addresses of both families.
  virtual Task<Result<Addrs>> LookupIP(const context::Context& ctx, std::string host) = 0;
  virtual Task<Result<Addrs>> LookupIPv4(const context::Context& ctx, std::string host) = 0;
  virtual Task<Result<Addrs>> LookupIPv6(const context::Context& ctx, std::string host) = 0;
  /// The answer to one query message (which has at least one question).
  virtual Task<Result<dns::msg::Msg>> ExchangeContext(const context::Context& ctx, const dns::msg::Msg& query);
  /// The ECH configuration list of `host`'s HTTPS record.
  virtual Task<Result<std::vector<std::uint8_t>>> ResolveECH(const context::Context& ctx, std::string host);
  /// Forgets cached answers.
  virtual void ClearCache() {}
  /// Drops pooled upstream connections.
  virtual void ResetConnection() {}
  /// True when the resolver has no nameservers and must not be asked.
  virtual bool Invalid() const { return false; }
};
using ResolverPtr = std::shared_ptr<Resolver>;

/// Static host mappings (the configuration's "hosts" and, when switched on,
/// the system hosts file), asked before any resolver.
class Hosts {
 public:
  virtual ~Hosts() = default;
  /// The addresses mapped to `host`, aliases followed; empty when none.
  virtual Addrs Search(const std::string& host) const = 0;
  /// The name `host` is an alias of (the first alias, not followed); empty
  /// when it is none.
  virtual std::string SearchDomain(const std::string& /*host*/) const { return {}; }
};
using HostsPtr = std::shared_ptr<const Hosts>;

/// A process-wide pointer to one shared object, read and written atomically
/// (it is not a service slot: nothing is recorded when it is empty). Read on
/// every connection on every I/O thread: a look writes no line that the other
/// readers write (a load of an atomic shared pointer takes its lock bit).
template <class T>
class AtomicPtr {
 public:
  explicit AtomicPtr(std::shared_ptr<T> initial = nullptr) : v_(std::move(initial)) {}
  std::shared_ptr<T> Load() const { return *v_.Look(); }
  /// `fn` of the current object (null when none) without a reference to it
  /// taken: `fn` must neither keep it nor wait.
  template <class F>
  decltype(auto) With(F&& fn) const {
    auto view = v_.Look();
    return std::forward<F>(fn)(view->get());
  }
  void Store(std::shared_ptr<T> v) { v_.Store(std::move(v)); }

 private:
  common::xsync::Published<std::shared_ptr<T>> v_;
};

/// The main resolver, the resolver for proxy server names, the one for direct
/// connections, and the one over the system's nameservers.
extern AtomicPtr<Resolver> MainResolverSlot;
extern AtomicPtr<Resolver> ProxyServerResolverSlot;
extern AtomicPtr<Resolver> DirectResolverSlot;
extern AtomicPtr<Resolver> SystemResolverSlot;
/// The static hosts table; empty: only the system hosts file (when switched on).
extern AtomicPtr<const Hosts> HostsSlot;

/// Switches of the resolver side, read by every look-up.
void SetIP4PEnable(bool on);
bool IP4PEnabled();
void SetDisableIPv6(bool on);
bool DisableIPv6();
void SetUseSystemHosts(bool on);
bool UseSystemHosts();
/// From the environment variable DISABLE_SYSTEM_HOSTS, read once.
bool DisableSystemHosts();

/// The system hosts file's entry of `name` (any letter case): its address
/// texts in file order and its canonical name; both empty when not listed.
/// The file is read again at most every 5 s, and only when it changed.
std::pair<std::vector<std::string>, std::string> LookupStaticHost(const std::string& name);
/// Whether `text` is not empty and holds only digits and dots, as a dotted
/// IPv4 literal does: a name no host table holds unless one of its names (or
/// patterns) is made of digits, dots and wildcards alone.
bool DigitsAndDots(std::string_view text);

/// The system hosts file's addresses of `name` when the switches let it be
/// consulted; empty otherwise.
Addrs SearchSystemHosts(const std::string& name);
/// Reads another file in place of /etc/hosts (tests).
void SetSystemHostsPathForTest(std::string path);

/// While the IP4P switch is on, an address of 2001:0000::/32 gives the IPv4
/// address in its bytes 12..15 and the port in bytes 10..11; anything else is
/// returned unchanged.
std::pair<Addr, std::uint16_t> LookupIP4P(const Addr& addr, std::uint16_t port);

/// IPv4 addresses of `host`: static hosts, an IP literal (of the other family:
/// `ErrIPVersion`), `r` when usable, else the system resolver.
Task<Result<Addrs>> LookupIPv4WithResolver(const context::Context& ctx, std::string host, ResolverPtr r);
/// The IPv6 twin; fails with `ErrIPv6Disabled` while IPv6 is off.
Task<Result<Addrs>> LookupIPv6WithResolver(const context::Context& ctx, std::string host, ResolverPtr r);
/// Addresses of both families: static hosts (both, even while IPv6 is off),
/// `r` when usable (IPv4 only while IPv6 is off), an IP literal, else the
/// system resolver.
Task<Result<Addrs>> LookupIPWithResolver(const context::Context& ctx, std::string host, ResolverPtr r);

/// One address of `host` through `r`: a random IPv4 one when there is any,
/// else a random IPv6 one; `ErrIPNotFound` (wrapped) when there is none.
Task<Result<Addr>> ResolveIPWithResolver(const context::Context& ctx, std::string host, ResolverPtr r);
/// As `ResolveIPWithResolver`, an IPv6 address first.
Task<Result<Addr>> ResolveIPPrefer6WithResolver(const context::Context& ctx, std::string host, ResolverPtr r);
/// A random address of `LookupIPv4WithResolver` or `LookupIPv6WithResolver`.
Task<Result<Addr>> ResolveIPv4WithResolver(const context::Context& ctx, std::string host, ResolverPtr r);
Task<Result<Addr>> ResolveIPv6WithResolver(const context::Context& ctx, std::string host, ResolverPtr r);
/// The ECH configuration list of `host` through `r` when usable, else the
/// system resolver.
Task<Result<std::vector<std::uint8_t>>> ResolveECHWithResolver(const context::Context& ctx, std::string host,
                                                               ResolverPtr r);

/// One of `addrs` (not empty) at random.
Addr RandIP(const Addrs& addrs);

/// The static hosts mapping of `host`; empty for an empty name or no mapping.
Addrs SearchHosts(const std::string& host);

/// Addresses the system nameserver client leaves out (the TUN device's own
/// DNS addresses), compared as texts.
void AddSystemDnsBlacklist(const std::vector<std::string>& addrs);
void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs);
/// True when any of `addrs` is in the set.
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs);

/// Asks the main and the system resolver to drop their upstream connections,
/// each in a task of its own on the worker pool; returns at once.
void ResetConnection();
/// The same for their caches.
void ClearCache();

}  // namespace zentra::component::resolver
