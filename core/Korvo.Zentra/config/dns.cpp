// Hosts, nameserver entries and the DNS section.

#include <algorithm>
#include <set>

#include "common/format/format.h"
#include "common/http/url.h"
#include "common/strings/strings.h"
#include "config/parser.h"
#include "dns/slots.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace zentra::config {
namespace {

using common::strings::Lower;
using common::strings::Split;

// The parts of an absolute URL that nameserver entries use.
struct URLParts {
  std::string scheme, user, host, path, fragment;
};

Result<URLParts> ParseURL(std::string_view text) {
  auto colon = text.find("://");
  auto bad = [&](std::string_view why) {
    // The text is quoted without its user part, so credentials in an entry don't reach the error
    // message.
    return Fail(Errorf("parse {}: {}", common::format::Quote(common::http::WithoutUserinfo(text)), why));
  };
  if (colon == std::string_view::npos || colon == 0) return bad("missing protocol scheme");
  URLParts u;
  u.scheme = Lower(text.substr(0, colon));
  for (std::size_t i = 0; i < u.scheme.size(); ++i) {
    char c = u.scheme[i];
    // A scheme starts with a letter; digits, "+", "-" and "." count only from the second character
    // on.
    bool ok = (c >= 'a' && c <= 'z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return bad("first path segment in URL cannot contain colon");
  }
  std::string_view rest = text.substr(colon + 3);
  // The fragment goes first, so a "?" or "/" inside it can't be taken for the start of a query or
  // path.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // The path keeps its leading slash and stays empty when there is none, so it can be appended
  // straight after the port.
  if (slash != std::string_view::npos) u.path = rest.substr(slash);
  // The last "@" ends the user part, so a user part that itself holds an "@" stays whole.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.user = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  if (authority.find_first_of(" \t\r\n") != std::string_view::npos) return bad("invalid character in host name");
  u.host = authority;
  return u;
}

bool SplitsToIPHost(std::string_view hostport) {
  auto hp = common::netip::SplitHostPort(hostport);
  return hp && common::netip::ParseAddr(hp->first).has_value();
}

// Turns a value into text for error messages and for list elements. Lists recurse, and a value of
// a kind not tested here comes out as "<nil>".
std::string ValueText(const Value& v) {
  if (const auto* s = v.Get<std::string>()) return *s;
  if (const auto* l = v.Get<common::value::List>()) {
    std::vector<std::string> parts;
    for (const auto& e : *l) parts.push_back(ValueText(e));
    return common::format::List(parts);
  }
  if (const auto* i = v.Get<std::int64_t>()) return std::to_string(*i);
  if (const auto* b = v.Get<bool>()) return *b ? "true" : "false";
  if (const auto* n = v.Get<common::value::Number>()) return n->text;
  return "<nil>";
}

// A text or a list of texts (a scalar of another kind counts as its text).
Result<std::vector<std::string>> ToStringList(const Value& v) {
  if (const auto* s = v.Get<std::string>()) return std::vector<std::string>{*s};
  if (const auto* l = v.Get<common::value::List>()) {
    std::vector<std::string> out;
    // Elements go through ValueText, so the list [a, 53] gives "a" and "53", and a nested list
    // collapses into a single text.
    for (const auto& e : *l) out.push_back(ValueText(e));
    return out;
  }
  // A bare number or boolean ends here as an error; such values are turned into text only inside a
  // list.
  return Fail(Errorf("{} can not convert to string slice", v.TypeName()));
}

}  // namespace

// Yields either one domain or one or more IPs, never both. A single text that is no IP becomes the
// domain, even when it comes from a list of one; with two or more texts every one must be an IP.
Result<HostValue> NewHostValue(const Value& v) {
  HostValue hv;
  std::vector<std::string> texts;
  if (const auto* s = v.Get<std::string>()) {
    texts.push_back(*s);
  } else if (const auto* l = v.Get<common::value::List>()) {
    for (const auto& e : *l) {
      const auto* s2 = e.Get<std::string>();
      if (s2 == nullptr) return Fail(Error("value format error, must be string or array"));
      texts.push_back(*s2);
    }
    if (texts.empty()) return Fail(Error("ip list is empty"));
  } else {
    return Fail(Error("value format error, must be string or array"));
  }
  if (texts.size() == 1 && !common::netip::ParseAddr(texts[0])) {
    // The outer dots are taken off only for this check. ".example." is refused because no dot is
    // left inside, while ".a.example" passes and is stored with its leading dot.
    std::string_view d = texts[0];
    while (d.starts_with('.')) d.remove_prefix(1);
    while (d.ends_with('.')) d.remove_suffix(1);
    if (d.find('.') == std::string_view::npos) return Fail(Error("invalid domain"));
    hv.Domain = texts[0];
    return hv;
  }
  for (const auto& t : texts) {
    auto a = common::netip::ParseAddr(t);
    if (!a) return Fail(a.error());
    hv.IPs.push_back(a->Unmap());
  }
  return hv;
}

// Builds the tree one entry at a time and checks each domain mapping against the entries inserted
// before it. A cycle is therefore found at the entry that closes it: with a.x -> b.x in the tree,
// adding b.x -> a.x finds a.x, whose target is the new name, and fails.
Result<HostTreePtr> ParseHosts(const RawConfig& raw) {
  auto tree = std::make_shared<HostTree>();
  if (auto r = tree->Insert("localhost", HostValue{{*common::netip::ParseAddr("127.0.0.1")}, {}}); !r)
    log::Errorln("insert localhost to host error: {}", r.error());
  for (const auto& [name, given] : raw.Hosts) {
    // Works on a copy because "lan" is replaced below while the raw configuration is const.
    Value value = given;
    // "lan" stands for this machine's own interface addresses. If they can't be read, the text
    // stays "lan", which has no dot, so NewHostValue refuses it and the whole parse fails.
    if (const auto* s = value.Get<std::string>(); s != nullptr && *s == "lan") {
      auto addrs = InterfaceAddresses()();
      if (!addrs) {
        log::Errorln("insert lan to host error: {}", addrs.error());
      } else {
        common::value::List ips;
        for (const auto& p : *addrs) {
          const auto& a = p.Addr();
          // Loopback and link-local addresses are left out. If no other address remains, the list
          // is empty and NewHostValue reports an error.
          if (a.IsLoopback() || a.IsLinkLocalUnicast()) continue;
          // The zone is removed so that the text holds the address alone, without an interface
          // suffix.
          ips.emplace_back(a.WithZone("").String());
        }
        value = Value(std::move(ips));
      }
    }
    auto hv = NewHostValue(value);
    if (!hv) return Fail(Errorf("{} is not a valid value", ValueText(value)));
    if (hv->IsDomain()) {
      // Follow the chain of domain mappings; a chain that comes back to the
      // entry itself, or to any domain it already passed, is a cycle.
      std::vector<std::string> walked{name};
      // Names are compared in lower case, so a cycle is found even when its entries differ in
      // case.
      std::set<std::string> seen{Lower(name)};
      std::string next = hv->Domain;
      while (const HostValue* m = tree->Search(next)) {
        // A chain that reaches an entry with IPs ends there and is valid, as is one that reaches a
        // name not in the tree.
        if (!m->IsDomain()) break;
        walked.push_back(next);
        if (Lower(m->Domain) == Lower(name)) return Fail(Errorf("{}, there is a cycle in domain name mapping", name));
        // Catches loops that never touch the new name and would otherwise keep this loop running
        // for good. If a pattern covers its own target q.x, a new y.z -> q.x meets q.x twice and
        // is reported as "y.z -> q.x -> q.x".
        if (!seen.insert(Lower(next)).second) {
          std::string chain = walked[0];
          for (std::size_t k = 1; k < walked.size(); ++k) chain += " -> " + walked[k];
          return Fail(Errorf("{}, there is a cycle in domain name mapping: {}", name, chain));
        }
        next = m->Domain;
      }
    }
    (void)tree->Insert(name, std::move(*hv));
  }
  return HostTreePtr(std::move(tree));
}

Result<std::string> HostWithDefaultPort(std::string_view host, std::string_view defPort) {
  auto hp = common::netip::SplitHostPort(host);
  if (!hp) {
    // Only a missing port is worth a second try; any other split error, such as too many colons,
    // goes back to the caller unchanged.
    if (hp.error().Text().find("missing port in address") == std::string::npos) return Fail(hp.error());
    hp = common::netip::SplitHostPort(std::string(host) + ":" + std::string(defPort));
    if (!hp) return Fail(hp.error());
  }
  // Splitting strips the brackets of an IPv6 host, so they are put back to keep its colons apart
  // from the port.
  if (hp->first.find(':') != std::string::npos) return "[" + hp->first + "]:" + hp->second;
  return hp->first + ":" + hp->second;
}

std::string ParsePureDNSServer(std::string_view entry) {
  if (entry == "system") return "system://";
  if (auto a = common::netip::ParseAddr(entry)) {
    if (a->Is4()) return "udp://" + std::string(entry);
    return "udp://[" + std::string(entry) + "]";
  }
  if (entry.find("://") != std::string_view::npos) return std::string(entry);
  return "udp://" + std::string(entry);
}

// Turns each entry into a URL and then into a network kind and address, keeping the input order.
// The first bad entry fails the whole list, and the index in the message counts from zero over the
// input, duplicates included.
Result<std::vector<NameServer>> ParseNameServer(const std::vector<std::string>& entries, bool respectRules,
                                                bool preferH3) {
  static const std::set<std::string, std::less<>> kRCodes{"success",         "format_error", "server_failure",
                                                          "name_error",      "not_implemented", "refused"};
  std::vector<NameServer> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string text = ParsePureDNSServer(entries[i]);
    auto u = ParseURL(text);
    if (!u) return Fail(Errorf("DNS NameServer[{}] format error: {}", i, u.error().Text()));
    NameServer ns;
    ns.PreferH3 = preferH3;
    // The fragment carries options split by "&": in "#proxy&a=1" the part without "=" sets
    // ProxyName to "proxy" and the other sets Params["a"] to "1". If several parts lack "=", the
    // last one wins.
    if (!u->fragment.empty()) {
      for (const auto& part : Split(u->fragment, '&')) {
        auto eq = part.find('=');
        if (eq == std::string::npos) ns.ProxyName = part;
        else ns.Params[part.substr(0, eq)] = part.substr(eq + 1);
      }
    }
    // Starts as an empty success, which is what a "system" entry keeps, since it has no address.
    Result<std::string> addr = std::string();
    const std::string& s = u->scheme;
    auto rebuilt = [&](std::string_view port) -> Result<std::string> {
      auto hp = HostWithDefaultPort(u->host, port);
      if (!hp) return hp;
      return s + "://" + (u->user.empty() ? "" : u->user + "@") + *hp + u->path;
    };
    if (s == "udp") {
      addr = HostWithDefaultPort(u->host, "53");
    } else if (s == "tcp") {
      ns.Net = "tcp";
      addr = HostWithDefaultPort(u->host, "53");
    } else if (s == "tls") {
      ns.Net = "tcp-tls";
      addr = HostWithDefaultPort(u->host, "853");
    } else if (s == "https") {
      ns.Net = "https";
      addr = rebuilt("443");
    } else if (s == "http") {
      // Plain HTTP shares the "https" kind; the scheme kept inside the rebuilt address is what
      // tells the two apart.
      ns.Net = "https";
      addr = rebuilt("80");
    } else if (s == "quic") {
      ns.Net = "quic";
      addr = HostWithDefaultPort(u->host, "853");
    } else if (s == "dhcp") {
      ns.Net = "dhcp";
      addr = text.substr(7);
      if (*addr == "system") {
        ns.Net = "system";
        addr = std::string();
      }
    } else if (s == "system") {
      ns.Net = "system";
    } else if (s == "rcode") {
      ns.Net = "rcode";
      // The host must match one of the names exactly, lower case included, and then serves as the
      // address.
      if (kRCodes.contains(u->host)) addr = u->host;
      else addr = Fail(Errorf("unsupported RCode type: {}", u->host));
    } else {
      return Fail(Errorf("DNS NameServer[{}] unsupport scheme: {}", i, s));
    }
    if (!addr) return Fail(Errorf("DNS NameServer[{}] format error: {}", i, addr.error().Text()));
    ns.Addr = std::move(*addr);
    // A proxy named in the fragment takes precedence; "RULES" only fills the gap.
    if (respectRules && ns.ProxyName.empty()) ns.ProxyName = "RULES";
    if (std::find(out.begin(), out.end(), ns) == out.end()) out.push_back(std::move(ns));
  }
  return out;
}

// Each key may name several domains or sets and gives one Policy for each, all with the same
// servers. A Policy carries either a Matcher, for "geosite:" and "rule-set:" keys, or a plain
// Domain. Map order is kept, and the first error ends the parse.
Result<std::vector<Policy>> ParseNameServerPolicy(const std::optional<ValueMap>& policies,
                                                  const RuleProviderTable& providers, bool respectRules,
                                                  bool preferH3) {
  std::vector<Policy> out;
  if (!policies) return out;
  for (const auto& [key, value] : *policies) {
    auto list = ToStringList(value);
    if (!list) return Fail(list.error());
    auto servers = ParseNameServer(*list, respectRules, preferH3);
    if (!servers) return Fail(servers.error());
    std::string lower = Lower(key);
    std::vector<std::string> domains;
    if (key.find(',') != std::string::npos) {
      // Spreads one prefix over a comma list: "geosite:a,b" becomes "geosite:a" and "geosite:b".
      auto expand = [&](std::string_view prefix) {
        auto pieces = Split(key, ':');
        for (const auto& part : Split(pieces.size() > 1 ? pieces[1] : "", ','))
          domains.push_back(std::string(prefix) + part);
      };
      if (lower.find("geosite:") != std::string::npos) expand("geosite:");
      else if (lower.find("rule-set:") != std::string::npos) expand("rule-set:");
      else domains = Split(key, ',');
    } else if (lower.find("geosite:") != std::string::npos) {
      // The prefix is found in any case but written back in lower case, because the tests below
      // are case-sensitive: "GeoSite:cn" becomes "geosite:cn".
      domains.push_back("geosite:" + key.substr(std::min<std::size_t>(8, key.size())));
    } else if (lower.find("rule-set:") != std::string::npos) {
      domains.push_back("rule-set:" + key.substr(std::min<std::size_t>(9, key.size())));
    } else {
      domains.push_back(key);
    }
    for (auto& d : domains) {
      Policy p;
      // The list is copied, not moved, since the next domain of the same key needs it too.
      p.NameServers = *servers;
      if (d.starts_with("rule-set:")) {
        auto m = ParseDomainRuleSet(d.substr(9), "dns.nameserver-policy", providers);
        if (!m) return Fail(m.error());
        p.Matcher = std::move(*m);
      } else if (d.starts_with("geosite:")) {
        auto m = GetServices().NewGEOSITE(d.substr(8), "dns.nameserver-policy");
        if (!m) return Fail(m.error());
        p.Matcher = std::move(*m);
      } else {
        // The pattern is checked here so that a bad one fails the parse with its own text in the
        // message.
        if (!ValidDomainPattern(d)) return Fail(Errorf("DNS ResoverRule invalid domain: {}", d));
        p.Domain = std::move(d);
      }
      out.push_back(std::move(p));
    }
  }
  return out;
}

// Checks the required lists, parses the server lists, then builds the fake IP pool and the
// fallback filters. The order matters: both of the last steps look at the parsed fallback list,
// and the range stored in the tunnel is read afterwards by ParseTun.
Result<DNS> ParseDNS(const RawConfig& raw, HostTreePtr hosts, const RuleProviderTable& providers) {
  const RawDNS& c = raw.DNS;
  const Services& svc = GetServices();
  if (c.Enable && c.NameServer.empty())
    return Fail(Error("if DNS configuration is turned on, NameServer cannot be empty"));
  // With this option the main, fallback and policy servers default to the "RULES" proxy, so a
  // separate list, parsed without that default, is required.
  if (c.RespectRules && (!c.ProxyServerNameserver || c.ProxyServerNameserver->empty()))
    return Fail(Error("if “respect-rules” is turned on, “proxy-server-nameserver” cannot be empty"));
  DNS d;
  d.Enable = c.Enable;
  d.Listen = c.Listen;
  d.PreferH3 = c.PreferH3;
  d.IPv6Timeout = c.IPv6Timeout;
  d.IPv6 = c.IPv6;
  d.UseSystemHosts = c.UseSystemHosts;
  d.EnhancedMode = c.EnhancedMode;
  d.CacheAlgorithm = c.CacheAlgorithm;
  d.CacheMaxSize = c.CacheMaxSize;
  static const std::vector<std::string> kNone;
  // Parses one list with the shared PreferH3 setting; the target is written only on success.
  auto parse = [&](const std::vector<std::string>& list, bool respect, std::vector<NameServer>& into) -> Result<void> {
    auto r = ParseNameServer(list, respect, c.PreferH3);
    if (!r) return Fail(r.error());
    into = std::move(*r);
    return {};
  };
  if (auto r = parse(c.NameServer, c.RespectRules, d.NameServer); !r) return Fail(r.error());
  if (auto r = parse(c.Fallback.value_or(kNone), c.RespectRules, d.Fallback); !r) return Fail(r.error());
  auto policy = ParseNameServerPolicy(c.NameServerPolicy, providers, c.RespectRules, c.PreferH3);
  if (!policy) return Fail(policy.error());
  d.NameServerPolicy = std::move(*policy);
  // This list and the direct and default ones pass false, so their servers don't get "RULES" as
  // proxy.
  if (auto r = parse(c.ProxyServerNameserver.value_or(kNone), false, d.ProxyServerNameserver); !r)
    return Fail(r.error());
  if (auto r = parse(c.DirectNameServer.value_or(kNone), false, d.DirectNameServer); !r) return Fail(r.error());
  d.DirectFollowPolicy = c.DirectNameServerFollowPolicy;

  // Required even when the DNS section is disabled, since no test of Enable guards it.
  if (c.DefaultNameserver.empty()) return Fail(Error("default nameserver should have at least one nameserver"));
  if (auto r = parse(c.DefaultNameserver, false, d.DefaultNameserver); !r) return Fail(r.error());
  for (const auto& ns : d.DefaultNameserver) {
    if (ns.Net == "system" || SplitsToIPHost(ns.Addr)) continue;
    // Only an address whose host is an IP passes; a text that is no URL at
    // all (an interface name, a host name with a port) does not.
    auto u = ParseURL(ns.Addr);
    if (u && (common::netip::ParseAddr(u->host) || SplitsToIPHost(u->host))) continue;
    return Fail(Error("default nameserver should be pure IP"));
  }

  auto range = common::netip::ParsePrefix(c.FakeIPRange);
  // Set in every mode, not only for fake IPs, because ParseTun derives its address from it. A
  // range that doesn't parse is stored as an empty prefix here and becomes an error only in fake
  // IP mode.
  tunnel::SetFakeIPRange(range.value_or(common::netip::Prefix()));
  if (c.EnhancedMode == DNSMode::DNSFakeIP) {
    if (!range) return Fail(range.error());
    std::shared_ptr<DomainSet> set;
    if (!d.Fallback.empty()) {
      set = std::make_shared<DomainSet>();
      // The result of Insert is ignored, so an address that the set doesn't accept can't fail the
      // configuration.
      for (const auto& ns : d.Fallback)
        if (!common::netip::ParseAddr(ns.Addr)) (void)set->Insert(ns.Addr);
    }
    auto filter = ParseDomain(c.FakeIPFilter, set, "dns.fake-ip-filter", providers);
    if (!filter) return Fail(filter.error());
    FakeIPPoolOptions o{*range, 1000, std::move(*filter), c.FakeIPFilterMode, raw.Profile.StoreFakeIP};
    auto pool = dns::slots::NewFakeIPPool(o);
    if (!pool) return Fail(pool.error());
    d.FakeIPRange = std::move(*pool);
  }
  // The filters are built only when fallback servers exist. GeoIP and CIDR checks go to the IP
  // filters, and domain and geosite checks to the domain filters.
  if (!d.Fallback.empty()) {
    const RawFallbackFilter& f = c.FallbackFilter;
    if (f.GeoIP) {
      auto g = svc.NewGEOIP(f.GeoIPCode, "dns.fallback-filter.geoip", false, true);
      if (!g) return Fail(Errorf("load GeoIP dns fallback filter error, {}", g.error()));
      d.FallbackIPFilter.push_back(svc.NewDNSFallbackFilter(std::move(*g)));
    }
    if (!f.IPCIDR.empty()) {
      auto set = std::make_shared<CIDRSet>();
      for (std::size_t i = 0; i < f.IPCIDR.size(); ++i)
        if (auto r = set->Add(f.IPCIDR[i]); !r) return Fail(Errorf("DNS FallbackIP[{}] format error: {}", i, r.error()));
      // Runs once, after the last range is in and before the set is handed over.
      set->Merge();
      d.FallbackIPFilter.push_back(std::move(set));
    }
    if (f.Domain && !f.Domain->empty()) {
      auto set = std::make_shared<DomainSet>();
      for (std::size_t i = 0; i < f.Domain->size(); ++i)
        if (auto r = set->Insert((*f.Domain)[i]); !r)
          return Fail(Errorf("DNS FallbackDomain[{}] format error: {}", i, r.error()));
      d.FallbackDomainFilter.push_back(std::move(set));
    }
    if (!f.GeoSite.empty()) {
      log::Warnln("replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
      for (std::size_t i = 0; i < f.GeoSite.size(); ++i) {
        auto g = svc.NewGEOSITE(f.GeoSite[i], "dns.fallback-filter.geosite");
        if (!g) return Fail(Errorf("DNS FallbackGeosite[{}] format error: {}", i, g.error()));
        d.FallbackDomainFilter.push_back(std::move(*g));
      }
    }
  }
  // With UseHosts off, the DNS section gets no hosts, while the caller still holds its own pointer
  // to the table.
  if (c.UseHosts) d.Hosts = std::move(hosts);
  return d;
}

}  // namespace zentra::config
