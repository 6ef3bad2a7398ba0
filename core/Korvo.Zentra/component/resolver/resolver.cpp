// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "component/resolver/resolver.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>

#include <fmt/format.h>

#include "common/coro/worker.h"
#include "log/log.h"

namespace zentra::component::resolver {

namespace {

// These switches are loaded at each use without a lock, so a change takes effect at the next
// check, even inside a look-up already running.
std::atomic<bool> ip4p_enable{false};
std::atomic<bool> disable_ipv6{false};
// Off until a configuration turns it on.
std::atomic<bool> use_system_hosts{false};

// A null pointer and a resolver that reports itself invalid are treated alike: both send the
// look-ups on to the system resolver.
bool Usable(const ResolverPtr& r) { return r != nullptr && !r->Invalid(); }

bool IsV4(const Addr& a) { return a.Is4() || a.Is4In6(); }
bool IsV6(const Addr& a) { return a.Is6() && !a.Is4In6(); }

// Keeps the input order and any duplicates; the result is empty when nothing passes.
template <class Keep>
Addrs Filter(const Addrs& in, Keep keep) {
  Addrs out;
  for (const auto& a : in)
    if (keep(a)) out.push_back(a);
  return out;
}

// The text gains the host name, while the wrapped error lets callers still match ErrIPNotFound.
Error NotFound(const std::string& host) { return Error::Wrap(fmt::format("{}: {}", ErrIPNotFound.Text(), host), ErrIPNotFound); }

// ---- The system hosts file.

constexpr auto kHostsTrust = std::chrono::seconds(5);
// Parsing stops at the first longer line; entries read before it are kept.
constexpr std::size_t kHostsLineLimit = 65536;

// Addresses gather from every line that lists the name, while the canonical name comes from the
// first such line.
struct ByName {
  std::vector<std::string> addrs;
  std::string canonical;
};

// The mutex guards everything except the atomic. `path` is the file wanted and `read_from` the one
// the table was built from; they differ after a path change, which forces a new read.
struct HostsTable {
  std::mutex mu;
  std::string path = "/etc/hosts";
  std::string read_from;
  std::chrono::steady_clock::time_point trusted_until{};
  std::map<std::string, ByName> by_name;
  struct timespec mtime {};
  off_t size = 0;
  // Until when (steady clock, nanoseconds; 0: not now) the table is trusted
  // as it stands and holds no name of digits and dots alone: a dotted IPv4
  // literal, which every direct dial of an address asks about, is then
  // answered without the lock.
  std::atomic<std::int64_t> no_dotted_names_until{0};
};

std::int64_t SteadyNanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Notes, with the table's lock held, that it is trusted until
// `t.trusted_until`, and whether a dotted literal may skip it meanwhile.
void NoteTrusted(HostsTable& t) {
  bool dotted = t.by_name.empty();  // an empty table is read again at each look-up
  // Stored keys may carry the trailing dot that LowerAbs adds ("1.2.3" becomes "1.2.3.");
  // DigitsAndDots accepts that form too.
  for (auto it = t.by_name.begin(); !dotted && it != t.by_name.end(); ++it) dotted = DigitsAndDots(it->first);
  // The release store pairs with the acquire load in SearchSystemHosts; 0 turns the shortcut off.
  t.no_dotted_names_until.store(dotted ? 0 : SteadyNanos(t.trusted_until), std::memory_order_release);
}

HostsTable& Table() {
  static HostsTable t;
  return t;
}

// Lowers ASCII letters only and closes dotted names with a dot: "Box.Lan" becomes "box.lan.",
// "localhost" stays as it is. Keys and queries both pass through here, so "box.lan" and "box.lan."
// find the same entry.
std::string LowerAbs(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (out.find('.') != std::string::npos && !out.ends_with('.')) out += '.';
  return out;
}

// Call with the table's lock held. Works in three steps of rising cost: return while the table is
// trusted, renew the trust when the file's time and size are unchanged, otherwise parse the file.
void ReadHosts(HostsTable& t) {
  const auto now = std::chrono::steady_clock::now();
  if (now < t.trusted_until && t.read_from == t.path && !t.by_name.empty()) return;
  struct stat st {};
  const bool have_stat = ::stat(t.path.c_str(), &st) == 0;
  // The path comparison matters: another file with the same time and size would otherwise pass for
  // the one already read.
  if (have_stat && t.read_from == t.path && st.st_mtim.tv_sec == t.mtime.tv_sec &&
      st.st_mtim.tv_nsec == t.mtime.tv_nsec && st.st_size == t.size) {
    t.trusted_until = now + kHostsTrust;
    NoteTrusted(t);
    return;
  }
  // Filled on the side, so an early return below leaves the old table whole.
  std::map<std::string, ByName> table;
  std::ifstream in(t.path, std::ios::binary);
  if (!in) {
    // A missing or unreadable file gives an empty table; other failures keep
    // the old one and try again at the next look-up.
    if (errno != ENOENT && errno != EACCES) return;
  } else {
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() > kHostsLineLimit) break;
      if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::vector<std::string> fields;
      std::size_t i = 0;
      // Splits on blanks by hand; '\r' counts as one, since getline leaves it at the end of CRLF
      // lines.
      while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
        std::size_t j = i;
        while (j < line.size() && !(line[j] == ' ' || line[j] == '\t' || line[j] == '\r' || line[j] == '\n')) ++j;
        // Trailing blanks leave i and j equal at the end of the line, which must not add an empty
        // field.
        if (j > i) fields.push_back(line.substr(i, j - i));
        i = j;
      }
      // A usable line needs an address and at least one name; one whose address does not parse is
      // skipped whole.
      if (fields.size() < 2) continue;
      auto ip = common::netip::ParseAddr(fields[0]);
      if (!ip) continue;
      const std::string addr = ip->String();
      const std::string first = LowerAbs(fields[1]);
      for (std::size_t k = 1; k < fields.size(); ++k) {
        auto& e = table[LowerAbs(fields[k])];
        // True only for an entry just created, so later lines cannot replace the canonical name.
        if (e.addrs.empty() && e.canonical.empty()) e.canonical = first;
        e.addrs.push_back(addr);
      }
    }
  }
  t.by_name = std::move(table);
  t.read_from = t.path;
  t.trusted_until = now + kHostsTrust;
  // These values were taken before the file was opened, so an edit during parsing that alters time
  // or size is noticed at the next check.
  t.mtime = have_stat ? st.st_mtim : timespec{};
  t.size = have_stat ? st.st_size : 0;
  NoteTrusted(t);
}

// The address in the form it was listed (an IPv4-mapped one stays mapped).
Addr PickRandom(const Addrs& addrs) { return RandIP(addrs); }

}  // namespace

AtomicPtr<Resolver> MainResolverSlot;
AtomicPtr<Resolver> ProxyServerResolverSlot;
AtomicPtr<Resolver> DirectResolverSlot;
AtomicPtr<Resolver> SystemResolverSlot;
AtomicPtr<const Hosts> HostsSlot;

void SetIP4PEnable(bool on) { ip4p_enable.store(on); }
bool IP4PEnabled() { return ip4p_enable.load(); }
void SetDisableIPv6(bool on) { disable_ipv6.store(on); }
bool DisableIPv6() { return disable_ipv6.load(); }
void SetUseSystemHosts(bool on) { use_system_hosts.store(on); }
bool UseSystemHosts() { return use_system_hosts.load(); }

bool DisableSystemHosts() {
  // Evaluated at the first call and kept. An unset variable, or a spelling outside this list such
  // as "yes", leaves the hosts file allowed.
  static const bool off = [] {
    const char* v = std::getenv("DISABLE_SYSTEM_HOSTS");
    if (v == nullptr) return false;
    const std::string_view t(v);
    return t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True";
  }();
  return off;
}

std::pair<std::vector<std::string>, std::string> LookupStaticHost(const std::string& name) {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  ReadHosts(t);
  if (t.by_name.empty()) return {};
  auto it = t.by_name.find(LowerAbs(name));
  if (it == t.by_name.end()) return {};
  // Returns copies, because another thread may replace the table as soon as the lock is released.
  return {it->second.addrs, it->second.canonical};
}

bool DigitsAndDots(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if ((c < '0' || c > '9') && c != '.') return false;
  return true;
}

Addrs SearchSystemHosts(const std::string& name) {
  if (name.empty() || DisableSystemHosts() || !UseSystemHosts()) return {};
  // The look-up below would find nothing for it and read nothing again.
  if (DigitsAndDots(name) && SteadyNanos(std::chrono::steady_clock::now()) <
                                 Table().no_dotted_names_until.load(std::memory_order_acquire))
    return {};
  Addrs out;
  // Mapped addresses are unwrapped here, so callers get plain IPv4 even when the file lists
  // ::ffff:192.0.2.1.
  for (const auto& text : LookupStaticHost(name).first)
    if (auto ip = common::netip::ParseAddr(text)) out.push_back(ip->Is4In6() ? ip->Unmap() : *ip);
  return out;
}

void SetSystemHostsPathForTest(std::string path) {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  t.path = std::move(path);
  // Clearing both deadlines makes the next look-up go to the new file; until then the old entries
  // stay in memory.
  t.trusted_until = {};
  t.no_dotted_names_until.store(0, std::memory_order_release);
}

std::pair<Addr, std::uint16_t> LookupIP4P(const Addr& addr, std::uint16_t port) {
  if (!IP4PEnabled() || !addr.Is6()) return {addr, port};
  const auto b = addr.As16();
  if (b[0] != 0x20 || b[1] != 0x01 || b[2] != 0 || b[3] != 0) return {addr, port};
  const Addr v4 = Addr::From4({b[12], b[13], b[14], b[15]});
  const auto p = static_cast<std::uint16_t>(b[10] << 8 | b[11]);
  log::Debugln("Convert IP4P address {} to {}", addr.String(),
               common::netip::JoinHostPort(v4.String(), std::to_string(p)));
  return {v4, p};
}

Task<Result<Addrs>> LookupIPv4WithResolver(const context::Context& ctx, std::string host, ResolverPtr r) {
  // A host mapped to IPv6 addresses alone filters to nothing and carries on to the resolver
  // instead of failing.
  if (auto mapped = Filter(SearchHosts(host), IsV4); !mapped.empty()) co_return mapped;
  if (auto ip = common::netip::ParseAddr(host)) {
    if (IsV4(*ip)) co_return Addrs{ip->Unmap()};
    co_return Fail(ErrIPVersion);
  }
  if (!Usable(r)) r = SystemResolverSlot.Load();
  if (r == nullptr) co_return Fail(ErrNoResolver);
  co_return co_await r->LookupIPv4(ctx, std::move(host));
}

Task<Result<Addrs>> LookupIPv6WithResolver(const context::Context& ctx, std::string host, ResolverPtr r) {
  // Checked before the static hosts, so a mapped IPv6 address is not returned either while IPv6 is
  // off.
  if (DisableIPv6()) co_return Fail(ErrIPv6Disabled);
  if (auto mapped = Filter(SearchHosts(host), IsV6); !mapped.empty()) co_return mapped;
  if (auto ip = common::netip::ParseAddr(host)) {
    if (IsV6(*ip)) co_return Addrs{*ip};
    co_return Fail(ErrIPVersion);
  }
  if (!Usable(r)) r = SystemResolverSlot.Load();
  if (r == nullptr) co_return Fail(ErrNoResolver);
  co_return co_await r->LookupIPv6(ctx, std::move(host));
}

Task<Result<Addrs>> LookupIPWithResolver(const context::Context& ctx, std::string host, ResolverPtr r) {
  if (auto mapped = SearchHosts(host); !mapped.empty()) co_return mapped;
  // A usable resolver is asked before the literal check, so an IP literal reaches it as a host
  // name.
  if (Usable(r)) {
    if (DisableIPv6()) co_return co_await r->LookupIPv4(ctx, std::move(host));
    co_return co_await r->LookupIP(ctx, std::move(host));
  }
  // `r` is not usable at this point, so the IPv4 twin handles literals and the system resolver.
  // With IPv6 off, "::1" therefore ends in ErrIPVersion.
  if (DisableIPv6()) co_return co_await LookupIPv4WithResolver(ctx, std::move(host), std::move(r));
  if (auto ip = common::netip::ParseAddr(host)) co_return Addrs{ip->Is4In6() ? ip->Unmap() : *ip};
  r = SystemResolverSlot.Load();
  if (r == nullptr) co_return Fail(ErrNoResolver);
  co_return co_await r->LookupIP(ctx, std::move(host));
}

Addrs SearchHosts(const std::string& host) {
  if (host.empty()) return {};
  // An installed table has the final word, even with an empty answer; nullopt, which leads to the
  // system file, arises only when the slot is empty.
  auto found = HostsSlot.With([&](const Hosts* hosts) -> std::optional<Addrs> {
    if (hosts == nullptr) return std::nullopt;
    return hosts->Search(host);
  });
  return found ? std::move(*found) : SearchSystemHosts(host);
}

Addr RandIP(const Addrs& addrs) {
  static thread_local std::minstd_rand rng{std::random_device{}()};
  // The bounds are inclusive: three addresses give an index from 0 to 2. An empty list would wrap
  // the upper bound, so ResolveOne rejects one beforehand. The generator is per thread and needs
  // no lock.
  return addrs[std::uniform_int_distribution<std::size_t>(0, addrs.size() - 1)(rng)];
}

namespace {

using LookupFn = Task<Result<Addrs>> (*)(const context::Context&, std::string, ResolverPtr);

// A random address of `lookup`, of the family `prefer` keeps when there is
// one; "couldn't find ip" when there is none.
template <class Keep>
Task<Result<Addr>> ResolveOne(LookupFn lookup, const context::Context& ctx, std::string host, ResolverPtr r,
                              Keep prefer) {
  // The host is copied rather than moved because the not-found error below still needs it.
  auto addrs = co_await lookup(ctx, host, std::move(r));
  if (!addrs) co_return Fail(addrs.error());
  if (addrs->empty()) co_return Fail(NotFound(host));
  const Addrs preferred = Filter(*addrs, prefer);
  co_return PickRandom(preferred.empty() ? *addrs : preferred);
}

// For look-ups that already return one family, where there is nothing to prefer.
bool Any(const Addr&) { return true; }

}  // namespace

Task<Result<Addr>> ResolveIPWithResolver(const context::Context& ctx, std::string host, ResolverPtr r) {
  co_return co_await ResolveOne(LookupIPWithResolver, ctx, std::move(host), std::move(r), IsV4);
}

Task<Result<Addr>> ResolveIPPrefer6WithResolver(const context::Context& ctx, std::string host, ResolverPtr r) {
  co_return co_await ResolveOne(LookupIPWithResolver, ctx, std::move(host), std::move(r), IsV6);
}

Task<Result<Addr>> ResolveIPv4WithResolver(const context::Context& ctx, std::string host, ResolverPtr r) {
  co_return co_await ResolveOne(LookupIPv4WithResolver, ctx, std::move(host), std::move(r), Any);
}

Task<Result<Addr>> ResolveIPv6WithResolver(const context::Context& ctx, std::string host, ResolverPtr r) {
  co_return co_await ResolveOne(LookupIPv6WithResolver, ctx, std::move(host), std::move(r), Any);
}

Task<Result<std::vector<std::uint8_t>>> ResolveECHWithResolver(const context::Context& ctx, std::string host,
                                                               ResolverPtr r) {
  // Neither static hosts nor IP literals are consulted here, unlike in the address look-ups.
  if (!Usable(r)) r = SystemResolverSlot.Load();
  if (r == nullptr) co_return Fail(ErrNoResolver);
  co_return co_await r->ResolveECH(ctx, std::move(host));
}

// Default for resolvers that do not override it: callers see the same error as when there is no
// resolver at all.
Task<Result<dns::msg::Msg>> Resolver::ExchangeContext(const context::Context&, const dns::msg::Msg&) {
  co_return Fail(ErrNoResolver);
}

Task<Result<std::vector<std::uint8_t>>> Resolver::ResolveECH(const context::Context&, std::string) {
  co_return Fail(ErrNoResolver);
}

namespace {
std::mutex blacklist_mu;
// A set holds each text once, so a single removal clears an address however often it was added.
std::set<std::string> blacklist;
}  // namespace

void AddSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  std::lock_guard lock(blacklist_mu);
  blacklist.insert(addrs.begin(), addrs.end());
}

void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  std::lock_guard lock(blacklist_mu);
  for (const auto& a : addrs) blacklist.erase(a);
}

bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs) {
  std::lock_guard lock(blacklist_mu);
  for (const auto& a : addrs)
    if (blacklist.contains(a)) return true;
  return false;
}

void ResetConnection() {
  // The task captures its own shared pointer, so the resolver stays alive until the reset has run,
  // even if the slot is replaced meanwhile.
  if (auto main = MainResolverSlot.Load())
    asio::post(common::coro::WorkerPool(), [main] { main->ResetConnection(); });
  if (auto system = SystemResolverSlot.Load())
    asio::post(common::coro::WorkerPool(), [system] { system->ResetConnection(); });
}

void ClearCache() {
  if (auto main = MainResolverSlot.Load()) asio::post(common::coro::WorkerPool(), [main] { main->ClearCache(); });
  if (auto system = SystemResolverSlot.Load())
    asio::post(common::coro::WorkerPool(), [system] { system->ClearCache(); });
}

}  // namespace zentra::component::resolver
