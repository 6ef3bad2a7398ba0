/*
 * Turns one set of TUN settings into a running inbound and takes it down again. `New` first
 * normalizes the settings and converts them to device options, failing early on bad text, and then
 * brings up the monitors, the device and the stack in that order. Whatever it has opened is held
 * in the `Listener` at once, so a later failure can undo it through `Close`. The dialer's finder
 * slot and the DNS blacklist are shared by the whole process, so `Close` takes back only what this
 * listener put there.
 */
#include "listener/tun/tun.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "common/format/format.h"
#include "component/iface/iface.h"
#include "component/resolver/resolver.h"
#include "log/log.h"

namespace zentra::listener::tun {
namespace {

namespace netip = common::netip;

// The number after "utun" when it reads as a signed 16-bit decimal.
std::optional<int> UtunNumber(std::string_view rest) {
  // An optional sign and at least one digit are required, so "", "+" and "3a" give nothing while
  // "-1" gives -1.
  if (rest.empty()) return std::nullopt;
  std::size_t i = 0;
  bool neg = false;
  if (rest[0] == '+' || rest[0] == '-') neg = rest[0] == '-', i = 1;
  if (i == rest.size()) return std::nullopt;
  long v = 0;
  for (; i < rest.size(); ++i) {
    if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
    v = v * 10 + (rest[i] - '0');
    // Stopping here keeps `v` from overflowing on long digit runs. The bound is 32768 and not
    // 32767 because "-32768" is still valid; the check after the sign is applied refuses a
    // positive 32768.
    if (v > 32768) return std::nullopt;
  }
  if (neg) v = -v;
  if (v > 32767 || v < -32768) return std::nullopt;
  return static_cast<int>(v);
}

// The family of each prefix decides where it goes, not the setting it came from, so an IPv6 prefix
// in an IPv4 list still lands in `v6`. An unset list adds nothing and invalid prefixes are dropped
// silently.
void SplitPrefixes(const zentra::config::Prefixes& l, std::vector<Prefix>& v4, std::vector<Prefix>& v6) {
  if (!l) return;
  for (const auto& p : *l) {
    if (!p.IsValid()) continue;
    (p.Addr().Is4() ? v4 : v6).push_back(p);
  }
}

// Single values become ranges of one, so 1000 is stored as {1000, 1000}, and the parsed texts are
// appended after them. `what` prefixes a parse error so the user can tell which setting is wrong.
template <class R, class One>
Result<void> RangesOf(const zentra::config::OptList<One>& ones, const zentra::config::OptList<std::string>& texts,
                      std::vector<R>& out, const char* what) {
  if (ones)
    for (auto v : *ones) out.push_back({v, v});
  if (texts)
    if (auto r = ParseRanges(*texts, out); !r) return Fail(Error::Wrap(std::string(what) + ": " + r.error().Text(), r.error()));
  return {};
}

// Only these spellings count as set; an unset variable or another text such as "yes" is false.
bool EnvFlag(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  const std::string s = v;
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The parameter is `unsigned char` because `std::tolower` is undefined for negative values,
  // which a plain `char` may hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::vector<std::string> Texts(const std::vector<Prefix>& l) {
  std::vector<std::string> out;
  for (const auto& p : l) out.push_back(p.String());
  return out;
}

// Runs for a lost interface as well as a changed one: resolver connections are reset in both
// cases, since those made over the former interface may no longer work.
void OnDefaultInterface(const std::string& name) {
  if (!name.empty()) {
    log::Warnln("[TUN] default interface changed by monitor, => {}", name);
  } else {
    log::Errorln("[TUN] default interface lost by monitor");
  }
  (void)PackageFinder().Update();
  component::resolver::ResetConnection();
}

}  // namespace

std::string CalculateInterfaceName(const std::string&,
                                   const std::function<Result<std::vector<std::string>>()>& list) {
  auto names = list();
  if (!names) return "utun";
  // The set sorts the numbers and merges duplicates, which the gap search below relies on.
  std::set<int> numbers;
  for (const auto& n : *names) {
    if (!n.starts_with("utun")) continue;
    if (auto v = UtunNumber(std::string_view(n).substr(4))) numbers.insert(*v);
  }
  int k = 0;
  // `k` is the lowest number not yet seen in use. With {0, 1, 3} it rises to 2 and the loop stops
  // at 3, giving "utun2". Negative numbers are below `k` and are skipped.
  for (int v : numbers) {
    if (v < k) continue;
    if (v != k) break;
    ++k;
  }
  return fmt::format("utun{}", k);
}

bool CheckTunName(const std::string& name) {
  const bool ok = name.size() > 4 && name.starts_with("utun") && UtunNumber(std::string_view(name).substr(4));
  if (!ok) log::Warnln("[TUN] Unsupported tunName({}) in {}, force regenerate by ourselves.", name, "darwin");
  return ok;
}

Result<AddrPort> ParseHijack(std::string text) {
  if (auto at = text.find("://"); at != std::string::npos) text = text.substr(at + 3);
  if (auto any = text.find("any"); any != std::string::npos) text.replace(any, 3, "0.0.0.0");
  auto ap = netip::ParseAddrPort(text);
  if (!ap) return Fail(Error::Wrap("parse dns-hijack url error: " + ap.error().Text(), ap.error()));
  return *ap;
}

Result<ListenerPtr> New(Tun options, constant::Tunnel& tunnel, inbound::Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-TUN"), inbound::WithSpecialRules("")};
  // `o` refers into `options`, so the adjustments made through it are what `Config` later returns.
  // It must not be used once `options` is moved from at the end.
  auto& o = options.Options;
  if (o.GSOMaxSize == 0) o.GSOMaxSize = 65536;
  o.AutoRedirect = false;  // no redirect form on this platform
  // A descriptor of 0 means none was given. With an adopted descriptor the device name is left as
  // it is, even when empty.
  if (o.FileDescriptor == 0 && (o.Device.empty() || !CheckTunName(o.Device)))
    o.Device = CalculateInterfaceName(o.Device);
  const std::string tun_name = o.Device;

  DeviceOptions d;
  for (const auto* l : {&o.RouteAddress, &o.Inet4RouteAddress, &o.Inet6RouteAddress})
    SplitPrefixes(*l, d.Inet4RouteAddress, d.Inet6RouteAddress);
  for (const auto* l : {&o.RouteExcludeAddress, &o.Inet4RouteExcludeAddress, &o.Inet6RouteExcludeAddress})
    SplitPrefixes(*l, d.Inet4RouteExcludeAddress, d.Inet6RouteExcludeAddress);
  if (auto r = RangesOf(o.IncludeUID, o.IncludeUIDRange, d.IncludeUID, "parse include_uid_range"); !r)
    return Fail(r.error());
  if (auto r = RangesOf(o.ExcludeUID, o.ExcludeUIDRange, d.ExcludeUID, "parse exclude_uid_range"); !r)
    return Fail(r.error());
  if (auto r = RangesOf(o.ExcludeSrcPort, o.ExcludeSrcPortRange, d.ExcludeSrcPort, "parse exclude_src_port_range"); !r)
    return Fail(r.error());
  if (auto r = RangesOf(o.ExcludeDstPort, o.ExcludeDstPortRange, d.ExcludeDstPort, "parse exclude_dst_port_range"); !r)
    return Fail(r.error());

  std::vector<AddrPort> dns_adds;
  for (const auto& text : o.DNSHijack) {
    auto ap = ParseHijack(text);
    if (!ap) return Fail(ap.error());
    dns_adds.push_back(*ap);
  }
  std::vector<std::string> dns_servers;
  const std::vector<Prefix> inet4 = options.Inet4Address.value_or(std::vector<Prefix>{});
  const std::vector<Prefix> inet6 = o.Inet6Address.value_or(std::vector<Prefix>{});
  // Port 53 on the NAT address of each own prefix is hijacked too, and the same addresses become
  // the listener's DNS servers.
  for (const auto* l : {&inet4, &inet6})
    for (const auto& p : *l) {
      const Addr a = NatAddress(p);
      dns_adds.emplace_back(a, 53);
      dns_servers.push_back(a.String());
    }

  bridge::ListenerConfig bc;
  bc.Tunnel = &tunnel;
  bc.Type = constant::Type::TUN;
  bc.Additions = std::move(additions);
  // Until this point nothing needs closing, so errors return directly; once the listener exists
  // they must go through `fail`.
  auto bridge = bridge::ListenerHandler::New(std::move(bc));
  if (!bridge) return Fail(bridge.error());

  // The constructor is private and open only to the friend `New`, which `std::make_unique` is not.
  auto l = std::unique_ptr<Listener>(new Listener());
  l->handler_ = std::make_shared<Handler>(*bridge, std::move(dns_adds), o.DisableICMPForwarding);
  l->tun_name_ = tun_name;
  // Closes what the listener holds so far. The destructor's second `Close` then returns at once.
  auto fail = [&l](Error e) -> Result<ListenerPtr> {
    (void)l->Close();
    return Fail(std::move(e));
  };

  if (o.AutoRoute || o.AutoDetectInterface) {
    l->network_monitor_ = NewNetworkUpdateMonitor();
    if (auto r = l->network_monitor_->Start(); !r)
      return fail(Error::Wrap("start NetworkUpdateMonitor: " + r.error().Text(), r.error()));
    const bool no_override = EnvFlag("DISABLE_OVERRIDE_ANDROID_VPN");
    l->interface_monitor_ = std::make_shared<DefaultInterfaceMonitor>(l->network_monitor_, tun_name, !no_override);
    // Registered before the start, so no change reported after it is missed.
    l->interface_monitor_->RegisterCallback(OnDefaultInterface);
    if (auto r = l->interface_monitor_->Start(); !r)
      return fail(Error::Wrap("start DefaultInterfaceMonitor: " + r.error().Text(), r.error()));
    if (o.AutoDetectInterface) {
      auto finder = std::make_shared<DialerInterfaceFinder>(tun_name, l->interface_monitor_);
      // The exchange succeeds only on an empty slot. `finder_` is set after it, so a refused
      // listener does not clear the other one's finder when it closes.
      if (!component::dialer::OutboundInterfaceFinder.CompareAndSwap(nullptr, finder)) return fail(ErrTwoAutoDetect);
      l->finder_ = finder;
    }
  }

  if (o.LoopbackAddress)
    for (const auto& a : *o.LoopbackAddress) (a.Is4() ? d.Inet4LoopbackAddress : d.Inet6LoopbackAddress).push_back(a);
  d.Name = tun_name;
  d.MTU = o.MTU == 0 ? 9000 : o.MTU;
  d.GSO = o.GSO;
  d.GSOMaxSize = o.GSOMaxSize;
  d.Inet4Address = inet4;
  d.Inet6Address = inet6;
  d.AutoRoute = o.AutoRoute;
  d.StrictRoute = o.StrictRoute;
  d.IncludeInterface = o.IncludeInterface.value_or(std::vector<std::string>{});
  d.ExcludeInterface = o.ExcludeInterface.value_or(std::vector<std::string>{});
  d.IncludeAndroidUser = o.IncludeAndroidUser.value_or(std::vector<std::int64_t>{});
  d.IncludePackage = o.IncludePackage.value_or(std::vector<std::string>{});
  d.ExcludePackage = o.ExcludePackage.value_or(std::vector<std::string>{});
  d.FileDescriptor = static_cast<int>(o.FileDescriptor);
  d.RecvMsgX = o.RecvMsgX;
  d.SendMsgX = o.SendMsgX;
  d.IPRoute2TableIndex = o.IPRoute2TableIndex == 0 ? 2022 : o.IPRoute2TableIndex;
  d.IPRoute2RuleIndex = o.IPRoute2RuleIndex == 0 ? 9000 : o.IPRoute2RuleIndex;
  d.AutoRedirectInputMark = o.AutoRedirectInputMark == 0 ? 8227 : o.AutoRedirectInputMark;
  d.AutoRedirectOutputMark = o.AutoRedirectOutputMark == 0 ? 8228 : o.AutoRedirectOutputMark;

  auto device = OpenDevice(d, PlatformRoutes());
  if (!device) return fail(Error::Wrap("configure tun interface: " + device.error().Text(), device.error()));
  l->device_ = std::move(*device);

  component::resolver::AddSystemDnsBlacklist(dns_servers);
  // Kept so that `Close` removes exactly the addresses added here.
  l->dns_servers_ = dns_servers;

  StackOptions so;
  // The stack only borrows the device, which therefore has to outlive it.
  so.Dev = l->device_.get();
  so.InterfaceName = l->device_->Name();
  // An adopted device's real name is read from the descriptor; if that fails, the name the device
  // reports stays.
  if (o.FileDescriptor > 0)
    if (auto name = DescriptorInterfaceName(static_cast<int>(o.FileDescriptor))) so.InterfaceName = *name;
  so.Inet4Address = inet4;
  so.Inet6Address = inet6;
  so.LoopbackAddress = d.Inet4LoopbackAddress;
  so.LoopbackAddress.insert(so.LoopbackAddress.end(), d.Inet6LoopbackAddress.begin(), d.Inet6LoopbackAddress.end());
  so.UDPTimeout = std::chrono::seconds(o.UDPTimeout == 0 ? 300 : o.UDPTimeout);
  so.Handler = l->handler_;
  so.EndpointIndependentNat = o.EndpointIndependentNat;
  auto stack = NewStack(Lower(constant::String(o.Stack)), std::move(so));
  if (!stack) return fail(stack.error());
  // Stored before the start, so a stack that fails to start is still closed by `fail`.
  l->stack_ = *stack;
  if (auto r = l->stack_->Start(); !r) return fail(r.error());

  if (!o.AutoDetectInterface) component::resolver::ResetConnection();

  std::string name = tun_name;
  if (o.FileDescriptor != 0) name = fmt::format("{}(fd={})", name, o.FileDescriptor);
  l->addr_str_ = fmt::format("{}({},{}), mtu: {}, auto route: {}, auto redir: {}, ip stack: {}", name,
                             common::format::List(Texts(inet4)), common::format::List(Texts(inet6)), d.MTU,
                             o.AutoRoute, false, constant::String(o.Stack));
  l->options_ = std::move(options);
  return ListenerPtr(std::move(l));
}

Listener::~Listener() { (void)Close(); }

// Fills the slot only when it is empty; another listener's finder is left in place.
void Listener::OnReload() {
  if (finder_) (void)component::dialer::OutboundInterfaceFinder.CompareAndSwap(nullptr, finder_);
}

Result<void> Listener::Close() {
  // Makes repeated calls harmless: the explicit one, the one in `fail` and the destructor's.
  if (closed_) return {};
  closed_ = true;
  if (!dns_servers_.empty()) component::resolver::RemoveSystemDnsBlacklist(dns_servers_);
  // Empties the slot only if it still holds this listener's own finder.
  if (finder_) (void)component::dialer::OutboundInterfaceFinder.CompareAndSwap(finder_, nullptr);
  Result<void> last;
  // The stack goes first because it uses the device. A failure does not stop the remaining steps,
  // and a later error replaces an earlier one.
  if (stack_)
    if (auto r = stack_->Close(); !r) last = r;
  if (device_)
    if (auto r = device_->Close(); !r) last = r;
  // Closed before the network monitor, on which it was built.
  if (interface_monitor_)
    if (auto r = interface_monitor_->Close(); !r) last = r;
  if (network_monitor_)
    if (auto r = network_monitor_->Close(); !r) last = r;
  return last;
}

}  // namespace zentra::listener::tun
