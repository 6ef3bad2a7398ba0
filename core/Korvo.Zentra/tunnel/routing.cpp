#include "tunnel/routing.h"

#include <initializer_list>
#include <string_view>

#include <fmt/format.h>

#include "common/strings/strings.h"
#include "common/strings/utf8.h"
#include "log/log.h"
#include "component/process/slots.h"
#include "dns/slots.h"

namespace zentra::tunnel {

using constant::Metadata;
using namespace std::chrono_literals;

namespace {

using component::resolver::SearchHosts;

using common::strings::Upper;

std::string RuleText(const constant::Rule& rule) {
  auto type = constant::String(rule.RuleType());
  auto payload = rule.Payload();
  if (payload.empty()) return std::string(type);
  return fmt::format("{}({})", type, payload);
}

// Compares whole texts, not parts of them, and searches the tree of causes depth first, so a
// wrapped error is still found.
bool HasText(const Error& err, std::string_view text) {
  if (err.Text() == text) return true;
  for (const auto& c : err.Causes())
    if (HasText(c, text)) return true;
  return false;
}

// The look-ups a rule may ask for, each done at most once per connection.
struct LazyActions {
  bool resolved = false;
  bool process_pending = true;

  // A name must be present and no address known; once a look-up has been tried this stays false,
  // whatever its outcome.
  bool WantsIP(const Metadata& m) const { return !resolved && !m.Host.empty() && !m.DstIP.IsValid(); }

  Task<void> ResolveIP(Metadata& m) {
    if (!WantsIP(m)) co_return;
    auto ex = co_await asio::this_coro::executor;
    // The deadline hangs on a background context, so a look-up during the walk is limited to five
    // seconds and not tied to the dialling caller's context.
    auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), 5s);
    auto ip = co_await ResolveIPWithResolver(ctx, m.Host, component::resolver::MainResolverSlot.Load());
    cancel();
    if (!ip) {
      log::Debugln("[DNS] resolve {} error: {}", m.Host, ip.error());
    } else {
      log::Debugln("[DNS] {} --> {}", m.Host, ip->String());
      m.DstIP = *ip;
    }
    // Set after a failure too. Otherwise WantsIP would stay true and the loop in Match would
    // repeat the same failing query without end.
    resolved = true;
  }

  Task<void> FindProcess(Metadata& m) {
    if (!process_pending) co_return;
    // Cleared before the first exit and before the wait, so an empty slot or a failed look-up also
    // counts as done and Match's loop can finish.
    process_pending = false;
    namespace process = component::process::slots;
    if (!process::FindProcessName.Filled()) co_return;
    auto info = co_await process::FindProcessName(std::string(constant::String(m.NetWork)), m.SrcIP, m.SrcPort,
                                                  m.InIP, m.InPort);
    if (!info) {
      log::Debugln("[Process] find process error for {}: {}", m.String(), info.error());
      co_return;
    }
    // A file name need not be UTF-8; the record's is.
    m.ProcessPath = common::strings::ValidUTF8(info->path);
    // "/usr/bin/python3" gives the name "python3"; a path without a slash is used whole.
    auto slash = m.ProcessPath.find_last_of('/');
    m.Process = slash == std::string::npos ? m.ProcessPath : m.ProcessPath.substr(slash + 1);
    m.Uid = info->uid;
    if (process::FindPackageName.Filled()) {
      // Where a package name is known it replaces the file name, while ProcessPath keeps the path.
      if (auto name = process::FindPackageName(*info)) m.Process = *name;
    }
  }
};

std::shared_ptr<const Rules> GetRules(const Metadata& m) {
  auto subs = GetSubRules();
  if (auto it = subs->find(m.SpecialRules); it != subs->end()) {
    log::Debugln("[Rule] use {} rules", m.SpecialRules);
    // The returned pointer aims at one rule list but shares ownership of the whole sub-rule map,
    // so the list outlives a later table update.
    return std::shared_ptr<const Rules>(subs, &it->second);
  }
  log::Debugln("[Rule] use default rules");
  return GetRulesTable();
}

// An entry holding a null proxy is treated like a missing one.
Result<constant::ProxyPtr> Lookup(const ProxyTable& proxies, const std::string& name) {
  if (auto it = proxies.find(name); it != proxies.end() && it->second) return it->second;
  return Fail(Errorf("proxy {} not found", name));
}

// The rule walk. Rules only note the look-ups they want; a rule that asked
// for one is matched again once it is done.
Task<Resolution> Match(Metadata& m, LazyActions& acts, bool process_action) {
  std::shared_ptr<const Rules> rules;
  std::shared_ptr<const ProxyTable> proxies;
  {
    // One consistent pair of tables; the walk itself may wait for DNS, so it
    // must not hold the lock (a setter on this thread would never return).
    std::shared_lock lock(ConfigLock());
    rules = GetRules(m);
    proxies = Proxies();
  }
  bool want_ip = false, want_process = false;
  constant::RuleMatchHelper helper;
  // The callback cannot wait, so it only raises a flag. WantsIP keeps a finished look-up from
  // being asked for again.
  helper.ResolveIP = [&] { want_ip = want_ip || acts.WantsIP(m); };
  // Left unset outside strict mode: the process has then either been looked up already or is not
  // wanted.
  if (process_action) helper.FindProcess = [&] { want_process = want_process || acts.process_pending; };

  for (const auto& rule : *rules) {
    want_ip = want_process = false;
    auto [matched, target] = rule->Match(m, helper);
    // Repeats because the second match may want the other look-up, for instance the IP first and
    // then the process. Each can be granted only once, so the loop ends after two rounds at most.
    while (want_ip || want_process) {
      if (want_ip) co_await acts.ResolveIP(m);
      if (want_process) co_await acts.FindProcess(m);
      want_ip = want_process = false;
      std::tie(matched, target) = rule->Match(m, helper);
    }
    if (!matched) continue;
    auto it = proxies->find(target);
    // A target missing from the table does not fail the connection; the walk goes on with the next
    // rule.
    if (it == proxies->end() || !it->second) continue;
    const auto& proxy = it->second;
    // Follows the chain of selected proxies down from the target. If a Pass type turns up at any
    // level, the rule counts as not matched; a null from Unwrap ends the search.
    constant::ProxyPtr cur = proxy;
    while (cur && cur->Type() != constant::AdapterType::Pass) cur = cur->Unwrap(m, false);
    if (cur && cur->Type() == constant::AdapterType::Pass) {
      log::Debugln("{} match Pass rule", proxy->Name());
      continue;
    }
    if (m.NetWork == constant::NetWork::UDP && !proxy->SupportUDP()) {
      log::Debugln("{} UDP is not supported", proxy->Name());
      continue;
    }
    co_return Resolution{proxy, rule};
  }
  // Reached when no rule gave a usable proxy. The null rule tells the logging that nothing
  // matched, and a null proxy is turned into an error by ResolveMetadata.
  auto direct = Lookup(*proxies, "DIRECT");
  co_return Resolution{direct ? *direct : nullptr, nullptr};
}

}  // namespace

void FixMetadata(Metadata& m) {
  if (m.DstIP.IsValid() && m.DstIP.Is4In6()) m.DstIP = m.DstIP.Unmap();
  if (m.Host.empty()) return;
  auto ip = common::netip::ParseAddr(m.Host);
  if (!ip) return;
  m.DstIP = ip->Unmap();
  m.Host.clear();
}

// True only for a connection known by address alone while mapping is on, which is when a name can
// be recovered from earlier DNS answers.
bool NeedLookupIP(const Metadata& m) {
  return dns::slots::MappingEnabled.Filled() && dns::slots::MappingEnabled() && m.Host.empty() && m.DstIP.IsValid();
}

Result<void> PreHandleMetadata(Metadata& m) {
  namespace s = dns::slots;
  if (NeedLookupIP(m)) {
    std::optional<std::string> host;
    if (s::FindHostByIP.Filled()) host = s::FindHostByIP(m.DstIP);
    if (host) {
      m.Host = *host;
      m.DNSMode = constant::DNSMode::DNSMapping;
      if (s::FakeIPEnabled.Filled() && s::FakeIPEnabled()) {
        // A fake address leads nowhere by itself, so it is dropped and the recovered name becomes
        // the destination.
        m.DstIP = {};
        m.DNSMode = constant::DNSMode::DNSFakeIP;
      } else if (auto addrs = SearchHosts(m.Host); !addrs.empty()) {
        m.DstIP = RandIP(addrs);
      } else if (s::HostAlias.Filled()) {
        if (auto alias = s::HostAlias(m.Host)) m.Host = *alias;
      }
    } else if (s::IsFakeIP.Filled() && s::IsFakeIP(m.DstIP)) {
      // Without its record a fake address cannot be turned back into a name, so there is nothing
      // to connect to.
      return Fail(Errorf("fake DNS record {} missing", m.DstIP.String()));
    }
  } else if (!m.Host.empty() && s::HostAlias.Filled()) {
    if (auto alias = s::HostAlias(m.Host)) m.Host = *alias;
  }
  return {};
}

// Returns a copy without the host when the name came from mapping or the hosts table and a valid
// address exists. For DNSFakeIP the host stays, since it is the real destination.
Metadata Pure(const Metadata& m) {
  Metadata out = m;
  if ((m.DNSMode == constant::DNSMode::DNSMapping || m.DNSMode == constant::DNSMode::DNSHosts) && m.DstIP.IsValid())
    out.Host.clear();
  return out;
}

Task<Result<Resolution>> ResolveMetadata(Metadata& m) {
  // A named special proxy skips hosts, process look-up, mode and rules alike; an unknown name is
  // an error, with no fallback.
  if (!m.SpecialProxy.empty()) {
    auto proxy = Lookup(*Proxies(), m.SpecialProxy);
    if (!proxy) co_return Fail(proxy.error());
    co_return Resolution{*proxy, nullptr};
  }
  LazyActions acts;
  acts.process_pending = m.Type != constant::Type::INNER;
  if (auto addrs = SearchHosts(m.Host); !addrs.empty()) {
    m.DstIP = RandIP(addrs);
    // A hosts entry settles the address, so the rule walk must not ask DNS for it.
    acts.resolved = true;
  }
  bool process_action = false;
  switch (GetFindProcessMode()) {
    // Done ahead of the mode switch, so global and direct connections get their process recorded
    // as well.
    case FindProcessMode::Always: co_await acts.FindProcess(m); break;
    case FindProcessMode::Off: break;
    default: process_action = true; break;
  }
  switch (Mode()) {
    case TunnelMode::Global: {
      auto p = Lookup(*Proxies(), "GLOBAL");
      if (!p) co_return Fail(p.error());
      co_return Resolution{*p, nullptr};
    }
    case TunnelMode::Direct: {
      auto p = Lookup(*Proxies(), "DIRECT");
      if (!p) co_return Fail(p.error());
      co_return Resolution{*p, nullptr};
    }
    default: break;
  }
  auto r = co_await Match(m, acts, process_action);
  if (!r.proxy) co_return Fail(Errorf("proxy {} not found", "DIRECT"));
  co_return r;
}

// Singles out failures to find an allowed IP and refused loopback connections. The last two are
// recognised by exact text anywhere among the causes.
bool ShouldStopRetry(const Error& err) {
  return err.Is(ErrIPNotFound) || err.Is(component::resolver::ErrIPVersion) ||
         err.Is(component::resolver::ErrIPv6Disabled) || HasText(err, "reject loopback connection") ||
         HasText(err, "couldn't find ip");
}

void LogMetadata(const Metadata& m, const constant::Rule* rule, const constant::Connection& conn) {
  // The line's parts are texts made for it: none is made when no one reads it.
  if (!log::Wanted(log::LogLevel::Info)) return;
  LogMetadata(m, rule, conn.Chains());
}

namespace {
// Joins the parts of a line: a routing line is written for every connection,
// and the parse of a format of five fields was most of its cost.
std::string Joined(std::initializer_list<std::string_view> parts) {
  // Adds up the sizes first, so the result is built with a single reservation.
  std::size_t size = 0;
  for (auto p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (auto p : parts) out += p;
  return out;
}
}  // namespace

void LogMetadata(const Metadata& m, const constant::Rule* rule, const constant::Chain& chain) {
  if (!log::Wanted(log::LogLevel::Info)) return;
  const auto net = Upper(constant::String(m.NetWork));
  const auto source = m.SourceDetail(), remote = m.RemoteAddress();
  // "[TCP] source --> remote ...".
  std::string line;
  // The order sets the wording: a special proxy first, then the matched rule. With neither, the
  // current mode tells a direct or global connection from one that fell through the rules.
  if (!m.SpecialProxy.empty()) {
    line = Joined({"[", net, "] ", source, " --> ", remote, " using ", m.SpecialProxy});
  } else if (rule != nullptr) {
    // Joined takes views of temporaries such as RuleText's result; they live until the end of this
    // statement, and the returned string owns its bytes.
    line = Joined({"[", net, "] ", source, " --> ", remote, " match ", RuleText(*rule), " using ", chain.String()});
  } else if (Mode() == TunnelMode::Direct) {
    line = Joined({"[", net, "] ", source, " --> ", remote, " using DIRECT"});
  } else if (Mode() == TunnelMode::Global) {
    line = Joined({"[", net, "] ", source, " --> ", remote, " using GLOBAL"});
  } else {
    line = Joined({"[", net, "] ", source, " --> ", remote, " doesn't match any rule using ",
                   chain.empty() ? std::string_view() : std::string_view(chain.front())});
  }
  // The line goes in as an argument, not as the format, so braces in a host or rule are printed as
  // they are.
  log::Infoln("{}", line);
}

void LogMetadataErr(const Metadata& m, const constant::Rule* rule, const constant::ProxyAdapter& proxy,
                    const Error& err) {
  const auto net = Upper(constant::String(m.NetWork));
  if (rule != nullptr) {
    log::Warnln("[{}] dial {} (match {}/{}) {} --> {} error: {}", net, proxy.Name(),
                constant::String(rule->RuleType()), rule->Payload(), m.SourceDetail(), m.RemoteAddress(), err);
  } else {
    log::Warnln("[{}] dial {} {} --> {} error: {}", net, proxy.Name(), m.SourceDetail(), m.RemoteAddress(), err);
  }
}

std::string GoString(const Metadata& m) {
  auto addr = [](const common::netip::Addr& a) { return a.IsValid() ? a.String() : std::string("invalid IP"); };
  // Doubled braces print as single ones. Uid and DSCP appear in hexadecimal, so a Uid of 1000
  // reads 0x3e8, and an unset address reads "invalid IP".
  return fmt::format(
      "&constant.Metadata{{NetWork:{}, Type:{}, SrcIP:{}, DstIP:{}, SrcPort:\"{}\", DstPort:\"{}\", InIP:{}, "
      "InPort:\"{}\", InName:\"{}\", InUser:\"{}\", Host:\"{}\", DNSMode:{}, Uid:0x{:x}, Process:\"{}\", "
      "ProcessPath:\"{}\", SpecialProxy:\"{}\", SpecialRules:\"{}\", RemoteDst:\"{}\", DSCP:0x{:x}, "
      "SniffHost:\"{}\"}}",
      static_cast<std::int64_t>(m.NetWork), static_cast<std::int64_t>(m.Type), addr(m.SrcIP), addr(m.DstIP),
      m.SrcPort, m.DstPort, addr(m.InIP), m.InPort, m.InName, m.InUser, m.Host, static_cast<std::int64_t>(m.DNSMode),
      m.Uid, m.Process, m.ProcessPath, m.SpecialProxy, m.SpecialRules, m.RemoteDst, m.DSCP, m.SniffHost);
}

// Copies the type and payload texts, so the result does not depend on the rule staying alive; a
// null rule gives an empty optional.
std::optional<statistic::RuleRef> RuleRefOf(const constant::Rule* rule) {
  if (rule == nullptr) return std::nullopt;
  return statistic::RuleRef{std::string(constant::String(rule->RuleType())), rule->Payload()};
}

}  // namespace zentra::tunnel
