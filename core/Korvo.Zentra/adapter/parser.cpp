#include "adapter/parser.h"

#include <functional>
#include <map>
#include <string_view>

#include "adapter/outbound/autoclose.h"
#include "adapter/outbound/direct.h"
#include "adapter/outbound/dns.h"
#include "adapter/outbound/http.h"
#include "adapter/outbound/reject.h"
#include "adapter/outbound/socks5.h"
#include "common/structure/structure.h"
#include "log/log.h"

namespace zentra::adapter {
namespace {

using outbound::ProxyAdapter;
using Builder = std::function<Result<std::shared_ptr<ProxyAdapter>>(const common::value::Map&)>;

// Decodes the entry into the kind's option record and calls its constructor.
template <class Option, class Make>
Builder Kind(Make make) {
  return [make](const common::value::Map& m) -> Result<std::shared_ptr<ProxyAdapter>> {
    Option option;
    if (auto r = common::structure::ProxyDecoder().Decode(m, option); !r) return Fail(r.error());
    return make(option);
  };
}

template <class T>
Result<std::shared_ptr<ProxyAdapter>> Built(Result<std::shared_ptr<T>> r) {
  if (!r) return Fail(r.error());
  return std::shared_ptr<ProxyAdapter>(std::move(*r));
}
template <class T>
Result<std::shared_ptr<ProxyAdapter>> Built(std::shared_ptr<T> p) {
  return std::shared_ptr<ProxyAdapter>(std::move(p));
}

const std::map<std::string, Builder, std::less<>>& Kinds() {
  static const std::map<std::string, Builder, std::less<>> kinds{
      {"direct", Kind<outbound::DirectOption>([](const auto& o) { return Built(outbound::NewDirectWithOption(o)); })},
      {"dns", Kind<outbound::DnsOption>([](const auto& o) { return Built(outbound::NewDnsWithOption(o)); })},
      {"reject", Kind<outbound::RejectOption>([](const auto& o) { return Built(outbound::NewRejectWithOption(o)); })},
      {"http", Kind<outbound::HttpOption>([](const auto& o) { return Built(outbound::NewHttp(o)); })},
      {"socks5", Kind<outbound::Socks5Option>([](const auto& o) { return Built(outbound::NewSocks5(o)); })},
  };
  return kinds;
}

// Keywords of kinds whose adapters are not built yet.
bool Pending(std::string_view t) {
  for (std::string_view k : {"ss", "ssr", "vmess", "vless", "snell", "trojan", "hysteria", "hysteria2", "wireguard",
                             "tuic", "ssh", "mieru", "anytls"})
    if (t == k) return true;
  return false;
}

}  // namespace

Result<std::shared_ptr<Proxy>> ParseProxy(const common::value::Map& mapping) {
  const auto* t = mapping.Find("type");
  const auto* type = t ? t->Get<std::string>() : nullptr;
  if (type == nullptr) return Fail(Error("missing type"));
  const auto& kinds = Kinds();
  auto kind = kinds.find(*type);
  if (kind == kinds.end()) {
    if (Pending(*type)) return Fail(Errorf("proxy type {} is not supported yet", *type));
    return Fail(Errorf("unsupport proxy type: {}", *type));
  }
  auto adapter = kind->second(mapping);
  if (!adapter) return Fail(adapter.error());
  if (const auto* smux = mapping.Find("smux"); smux && smux->Get<common::value::Map>()) {
    const auto* enabled = smux->Get<common::value::Map>()->Find("enabled");
    const bool on = enabled && enabled->Get<bool>() && *enabled->Get<bool>();
    // The multiplexer is not built yet; the proxy works without it.
    if (on) log::Warnln("proxy {}: smux is not supported yet, connecting without it", (*adapter)->Name());
  }
  return WrapProxyAdapter(outbound::NewAutoCloseProxyAdapter(std::move(*adapter)));
}

}  // namespace zentra::adapter
