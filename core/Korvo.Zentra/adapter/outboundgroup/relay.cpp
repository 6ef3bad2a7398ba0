/*
 * Sends a connection through several proxies in a row. Resolve first turns the members into the
 * list of real hops plus the full chain of names; the dial methods then stack all hops but the
 * last into a dialer and let the last hop connect through it. With one hop or none there is
 * nothing to stack, and the connection is returned without the relay in its chain.
 */
#include "adapter/outboundgroup/relay.h"

#include <nlohmann/json.hpp>

#include "adapter/outbound/direct.h"
#include "component/dialer/dialer.h"
#include "component/proxydialer/proxydialer.h"
#include "constant/enums.h"
#include "log/log.h"

namespace zentra::adapter::outboundgroup {

namespace {

// The dialer the last hop uses: every hop but the last stacked over the
// system dialer, without statistics of their own.
std::shared_ptr<constant::Dialer> StackedDialer(const std::vector<ProxyPtr>& hops) {
  std::shared_ptr<constant::Dialer> d = std::make_shared<component::dialer::Dialer>();
  // For hops a, b, c this wraps a over the system dialer and b over a, and leaves c to the caller.
  // Writing the test as i + 1 keeps an empty list from wrapping around.
  for (std::size_t i = 0; i + 1 < hops.size(); ++i)
    d = std::make_shared<component::proxydialer::ProxyDialer>(hops[i], d, false);
  return d;
}

// Works for stream and packet connections alike. Needs a non-empty chain, which two or more hops
// guarantee. The last element is left out because its connection already names it: for DIRECT, s5,
// h it adds s5, DIRECT and then the relay, giving "h,s5,DIRECT,chain".
template <class C>
void AppendChain(C& conn, const Relay::Route& route, const Relay& relay) {
  for (std::size_t i = route.chain.size() - 1; i-- > 0;) conn->AppendToChains(*route.chain[i]);
  conn->AppendToChains(relay);
}

}  // namespace

Relay::Relay(const config::GroupCommonOption& o, GroupBaseOption base)
    : GroupBase(std::move(base)), hidden_(o.Hidden), icon_(o.Icon) {}

Result<std::shared_ptr<Relay>> NewRelay(const config::GroupCommonOption& option,
                                        std::vector<ProxyProviderPtr> providers) {
  log::Warnln("The group [{}] with relay type is deprecated, please using dialer-proxy instead", option.Name);
  // The filter options are not copied, so unlike the other groups there is nothing to validate and
  // this cannot fail.
  GroupBaseOption base;
  base.Name = option.Name;
  base.Type = constant::AdapterType::Relay;
  base.Providers = std::move(providers);
  return std::make_shared<Relay>(option, std::move(base));
}

// Follows each member through Unwrap until nothing is left to unwrap. Everything met goes into the
// chain, but only the final proxy can become a hop, and direct or compatible ones do not. Members
// [selector choosing s5, DIRECT, h] give four chain entries and the hops s5, h. A null `m` stands
// for empty metadata.
Relay::Route Relay::Resolve(const constant::Metadata* m, bool touch) const {
  static const constant::Metadata kNone;
  const constant::Metadata& md = m ? *m : kNone;
  Route route;
  for (ProxyPtr current : *GetProxies(touch)) {
    route.chain.push_back(current);
    while (ProxyPtr next = current->Unwrap(md, touch)) {
      route.chain.push_back(next);
      current = std::move(next);
    }
    const auto type = current->Type();
    if (type != constant::AdapterType::Direct && type != constant::AdapterType::Compatible)
      route.hops.push_back(std::move(current));
  }
  return route;
}

Task<Result<constant::ConnPtr>> Relay::DialContext(const context::Context& ctx, const constant::Metadata& m) {
  const Route route = Resolve(&m, true);
  if (route.hops.empty()) co_return co_await outbound::NewDirect()->DialContext(ctx, m);
  if (route.hops.size() == 1) co_return co_await route.hops.front()->DialContext(ctx, m);
  // Passed on by reference, so it has to stay in this coroutine until the dial has finished.
  auto dialer = StackedDialer(route.hops);
  auto conn = co_await route.hops.back()->DialContextWithDialer(ctx, *dialer, m);
  if (!conn) co_return conn;
  AppendChain(*conn, route, *this);
  co_return conn;
}

Task<Result<constant::PacketConnPtr>> Relay::ListenPacketContext(const context::Context& ctx,
                                                                 const constant::Metadata& m) {
  const Route route = Resolve(&m, true);
  if (route.hops.empty()) co_return co_await outbound::NewDirect()->ListenPacketContext(ctx, m);
  if (route.hops.size() == 1) co_return co_await route.hops.front()->ListenPacketContext(ctx, m);
  auto dialer = StackedDialer(route.hops);
  auto pc = co_await route.hops.back()->ListenPacketWithDialer(ctx, *dialer, m);
  if (!pc) co_return pc;
  AppendChain(*pc, route, *this);
  co_return pc;
}

// Asks from the last hop back to the first. A hop without UDP ends it with false; one with
// SupportUOT ends it with true, so earlier hops are not asked; any other must accept UDP through a
// dialer. Without hops the answer is true.
bool Relay::SupportUDP() const {
  const Route route = Resolve(nullptr, false);
  for (auto it = route.hops.rbegin(); it != route.hops.rend(); ++it) {
    const auto& hop = *it;
    if (!hop->SupportUDP()) return false;
    if (hop->SupportUOT()) return true;
    const auto n = hop->SupportWithDialer();
    if (n != constant::NetWork::UDP && n != constant::NetWork::ALLNet) return false;
  }
  return true;
}

std::string Relay::Addr() const {
  const Route route = Resolve(nullptr, false);
  return route.hops.empty() ? std::string() : route.hops.back()->Addr();
}

void Relay::FillJSON(nlohmann::json& j) const {
  j["all"] = MemberNames();
  j["hidden"] = hidden_;
  j["icon"] = icon_;
}

}  // namespace zentra::adapter::outboundgroup
