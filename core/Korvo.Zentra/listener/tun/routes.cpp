// Both forms of the route layer: they only build commands, so both are
// compiled everywhere and the macOS one is checked against a recording
// script like the Linux one.
#include <fmt/format.h>

#include "listener/tun/device.h"

namespace zentra::listener::tun {
namespace {

using Args = std::vector<std::string>;

// Rules and tables removed by `Remove` at most this many times each.
constexpr int kMaxRuleDeletes = 64;
// A metric below every route the system adds itself, for the strict-route
// fallback.
constexpr const char* kStrictMetric = "4278198272";

// Both ends belong to the range: 1000 and 1999 give "1000-1999", a single port 53 gives "53-53".
std::string RangeText(std::uint32_t a, std::uint32_t b) { return fmt::format("{}-{}", a, b); }

// An empty list stands for all addresses. `whole` is parsed without a check and must be a valid
// prefix.
std::vector<Prefix> Or(const std::vector<Prefix>& l, const char* whole) {
  if (!l.empty()) return l;
  return {*common::netip::ParsePrefix(whole)};
}

// Drives the `ip` program through the runner. Configure must come before Install. A failing
// command ends either of them at once and leaves the earlier ones applied; Remove works by table
// and rule preference rather than by a record of what was added, so it also clears the routes and
// rules of a half-finished Install.
class IpRoutes final : public Routes {
 public:
  IpRoutes(CommandRunnerPtr r, std::string ip) : run_(std::move(r)), ip_(std::move(ip)) {}

  Result<void> Configure(const DeviceOptions& o) override {
    if (auto r = Ip({"link", "set", "dev", o.Name, "mtu", std::to_string(o.MTU)}); !r) return r;
    for (const auto& p : o.Inet4Address)
      if (auto r = Ip({"addr", "add", p.String(), "dev", o.Name}); !r) return r;
    // `nodad` skips duplicate address detection, so the address is usable at once instead of
    // staying tentative for a while.
    for (const auto& p : o.Inet6Address)
      if (auto r = Ip({"-6", "addr", "add", p.String(), "dev", o.Name, "nodad"}); !r) return r;
    // Brought up last, with MTU and addresses in place. The kernel refuses routes through a device
    // that is down, so Install depends on this step.
    return Ip({"link", "set", "dev", o.Name, "up"});
  }

  // For each family the table is filled before the first rule points at it, so no packet is looked
  // up in a half-built table. Routes use `replace`, which accepts a route that already exists.
  Result<void> Install(const DeviceOptions& o) override {
    const std::string table = std::to_string(o.IPRoute2TableIndex);
    const std::string pref = std::to_string(o.IPRoute2RuleIndex);
    for (int family : {4, 6}) {
      const bool v4 = family == 4;
      if (!v4 && o.Inet6Address.empty()) continue;
      if (v4 && o.Inet4Address.empty()) continue;
      const std::string f = v4 ? "-4" : "-6";
      for (const auto& p : Or(v4 ? o.Inet4RouteAddress : o.Inet6RouteAddress, v4 ? "0.0.0.0/0" : "::/0"))
        if (auto r = Ip({f, "route", "replace", p.String(), "dev", o.Name, "table", table}); !r) return r;
      for (const auto& p : v4 ? o.Inet4RouteExcludeAddress : o.Inet6RouteExcludeAddress)
        if (auto r = Ip({f, "route", "replace", "throw", p.String(), "table", table}); !r) return r;
      // Loopback addresses always go into the device, where the stack turns
      // their connections back to the client.
      for (const auto& a : v4 ? o.Inet4LoopbackAddress : o.Inet6LoopbackAddress)
        if (auto r = Ip({f, "route", "replace", a.String() + (v4 ? "/32" : "/128"), "dev", o.Name, "table", table}); !r)
          return r;
      if (o.StrictRoute)
        if (auto r = Ip({f, "route", "replace", "unreachable", "default", "metric", kStrictMetric, "table", table});
            !r)
          return r;
      // Exceptions first: rules of one preference apply in the order added.
      for (const auto& u : o.ExcludeUID)
        if (auto r = Ip({f, "rule", "add", "pref", pref, "uidrange", RangeText(u.start, u.end), "lookup", "main"}); !r)
          return r;
      for (const auto& s : o.ExcludeSrcPort)
        if (auto r = Ip({f, "rule", "add", "pref", pref, "sport", RangeText(s.start, s.end), "lookup", "main"}); !r)
          return r;
      for (const auto& d : o.ExcludeDstPort)
        if (auto r = Ip({f, "rule", "add", "pref", pref, "dport", RangeText(d.start, d.end), "lookup", "main"}); !r)
          return r;
      for (const auto& i : o.ExcludeInterface)
        if (auto r = Ip({f, "rule", "add", "pref", pref, "iif", i, "lookup", "main"}); !r) return r;
      // Into the device: everything, or only the given users, and with
      // include-interface only what arrives on those interfaces (each user
      // range on each of them).
      std::vector<Args> selectors{{}};
      if (!o.IncludeUID.empty()) {
        // The empty selector has to go, or its catch-all rule would make the user ranges
        // pointless.
        selectors.clear();
        for (const auto& u : o.IncludeUID) selectors.push_back({"uidrange", RangeText(u.start, u.end)});
      }
      if (!o.IncludeInterface.empty()) {
        // Two user ranges and three interfaces give six rules; without user ranges the single
        // empty selector gives three, one for each interface.
        std::vector<Args> crossed;
        for (const auto& s : selectors)
          for (const auto& i : o.IncludeInterface) {
            Args a = s;
            a.insert(a.end(), {"iif", i});
            crossed.push_back(std::move(a));
          }
        selectors = std::move(crossed);
      }
      for (const auto& s : selectors) {
        Args a{f, "rule", "add", "pref", pref};
        a.insert(a.end(), s.begin(), s.end());
        a.insert(a.end(), {"lookup", table});
        if (auto r = Ip(std::move(a)); !r) return r;
      }
    }
    return {};
  }

  // Covers both families whatever addresses are configured, and goes on after a failure so that
  // one family's error does not leave the other in place.
  Result<void> Remove(const DeviceOptions& o) override {
    const std::string table = std::to_string(o.IPRoute2TableIndex);
    const std::string pref = std::to_string(o.IPRoute2RuleIndex);
    Result<void> last;
    for (const char* f : {"-4", "-6"}) {
      // Each call deletes one rule of this preference, so it repeats until a call fails, which is
      // the normal end: with seven rules the eighth call fails. It matches on the preference
      // alone, so rules added by others at the same number go too.
      for (int i = 0; i < kMaxRuleDeletes; ++i)
        if (!Ip({f, "rule", "del", "pref", pref})) break;
      // A failed flush is reported only with AutoRoute on; the last such failure is the one
      // returned.
      if (auto r = Ip({f, "route", "flush", "table", table}); !r && o.AutoRoute) last = r;
    }
    return last;
  }

 private:
  Result<void> Ip(Args args) {
    auto r = run_->Run(ip_, args);
    if (!r) return Fail(r.error());
    return {};
  }
  CommandRunnerPtr run_;
  std::string ip_;
};

// The utun device is point to point: its address is given as both ends.
std::string Netmask4(int bits) {
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for 0 bits. For 24 bits
  // the mask is 0xffffff00, printed as 255.255.255.0.
  const std::uint32_t m = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return fmt::format("{}.{}.{}.{}", m >> 24, (m >> 16) & 255, (m >> 8) & 255, m & 255);
}

// The same three steps through `ifconfig` and `route`, without tables or rules. Install and Remove
// both walk RouteList, so Remove finds the same routes only when given the same options.
class DarwinRoutes final : public Routes {
 public:
  DarwinRoutes(CommandRunnerPtr r, std::string ifconfig, std::string route)
      : run_(std::move(r)), ifconfig_(std::move(ifconfig)), route_(std::move(route)) {}

  Result<void> Configure(const DeviceOptions& o) override {
    for (const auto& p : o.Inet4Address) {
      const auto a = p.Addr().String();
      if (auto r = Run(ifconfig_, {o.Name, "inet", a, a, "netmask", Netmask4(p.Bits())}); !r) return r;
    }
    for (const auto& p : o.Inet6Address)
      if (auto r = Run(ifconfig_, {o.Name, "inet6", p.Addr().String(), "prefixlen", std::to_string(p.Bits())}); !r)
        return r;
    return Run(ifconfig_, {o.Name, "mtu", std::to_string(o.MTU), "up"});
  }

  Result<void> Install(const DeviceOptions& o) override {
    for (const auto& [family, p] : RouteList(o))
      if (auto r = Run(route_, Cmd("add", family, p, o.Name)); !r) return r;
    return {};
  }

  // Tries every route even after a failure and returns the last error.
  Result<void> Remove(const DeviceOptions& o) override {
    Result<void> last;
    for (const auto& [family, p] : RouteList(o))
      if (auto r = Run(route_, Cmd("delete", family, p, o.Name)); !r) last = r;
    return last;
  }

 private:
  // Two halves instead of the default route, so the system's own default
  // stays in place for the engine's sockets.
  static std::vector<std::pair<int, Prefix>> RouteList(const DeviceOptions& o) {
    std::vector<std::pair<int, Prefix>> out;
    auto add = [&](int family, const std::vector<Prefix>& given, std::initializer_list<const char*> halves) {
      // Given prefixes take the place of the halves and are not added to them.
      if (!given.empty()) {
        for (const auto& p : given) out.emplace_back(family, p);
        return;
      }
      for (const char* h : halves) out.emplace_back(family, *common::netip::ParsePrefix(h));
    };
    // The two halves cover the whole address space, and each is more specific than a /0, so they
    // win over the default route without touching it. A family without an address on the device
    // gets no routes.
    if (!o.Inet4Address.empty()) add(4, o.Inet4RouteAddress, {"0.0.0.0/1", "128.0.0.0/1"});
    if (!o.Inet6Address.empty()) add(6, o.Inet6RouteAddress, {"::/1", "8000::/1"});
    return out;
  }
  // Builds, for example, `-n add -inet6 -net ::/1 -interface utun5`; `-n` keeps `route` from
  // looking up names.
  static Args Cmd(const char* verb, int family, const Prefix& p, const std::string& name) {
    Args a{"-n", verb};
    if (family == 6) a.push_back("-inet6");
    a.insert(a.end(), {"-net", p.String(), "-interface", name});
    return a;
  }
  Result<void> Run(const std::string& program, Args args) {
    auto r = run_->Run(program, args);
    if (!r) return Fail(r.error());
    return {};
  }
  CommandRunnerPtr run_;
  std::string ifconfig_, route_;
};

}  // namespace

RoutesPtr NewIpRoutes(CommandRunnerPtr runner, std::string ip_program) {
  return std::make_unique<IpRoutes>(std::move(runner), std::move(ip_program));
}

RoutesPtr NewDarwinRoutes(CommandRunnerPtr runner, std::string ifconfig_program, std::string route_program) {
  return std::make_unique<DarwinRoutes>(std::move(runner), std::move(ifconfig_program), std::move(route_program));
}

// Everything but Apple's systems gets the `ip` form.
RoutesPtr PlatformRoutes() {
  const auto p = Programs();
#if defined(__APPLE__)
  return NewDarwinRoutes(Runner(), p.ifconfig, p.route);
#else
  return NewIpRoutes(Runner(), p.ip);
#endif
}

}  // namespace zentra::listener::tun
