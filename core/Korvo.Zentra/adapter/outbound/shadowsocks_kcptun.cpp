// The ss adapter's kcptun plug-in: its options and the streams it opens.
#include "adapter/outbound/dial.h"
#include "adapter/outbound/resolve.h"
#include "adapter/outbound/shadowsocks.h"
#include "common/structure/structure.h"
#include "transport/kcptun/kcptun.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::adapter::outbound {

namespace kcptun = transport::kcptun;
namespace net = common::net;

Result<std::shared_ptr<kcptun::Client>> NewKcptunPlugin(const std::string& addr, const common::value::Value& opts) {
  static const common::value::Map kNone;
  const auto* map = opts.Get<common::value::Map>();
  if (!opts.IsNull() && map == nullptr) {
    return Fail(Errorf("ss {} initialize kcptun-plugin error: {}", addr,
                       Errorf("'' expected a map, got '{}'", opts.KindName())));
  }
  kcptun::Config config;
  if (auto r = common::structure::ObfsDecoder().Decode(map ? *map : kNone, config); !r) {
    return Fail(Errorf("ss {} initialize kcptun-plugin error: {}", addr, r.error()));
  }
  auto client = kcptun::Client::New(std::move(config));
  if (!client) return Fail(Errorf("ss {} initialize kcptun-plugin error: {}", addr, client.error()));
  return client;
}

Result<void> ShadowSocks::Close() {
  if (plugin_.kcptun) plugin_.kcptun->Close();
  return {};
}

Task<Result<net::ConnPtr>> ShadowSocks::DialKcptun(const context::Context& ctx, constant::Dialer& dialer,
                                                   const constant::Metadata& m) {
  // Runs only when the client needs a new session, within this call.
  kcptun::DialFunc dial = [this, &dialer, &m](const context::Context& c) -> Task<Result<kcptun::Dialed>> {
    constant::Metadata meta = m;
    if (auto r = co_await ResolveUDP(c, meta); !r) co_return Fail(r.error());
    auto ep = co_await ResolveUDPAddr(c, addr_, prefer_);
    if (!ep) co_return Fail(ep.error());
    const net::Addr server = UDPAddr(*ep);
    auto d = ServerDialer(dialer, option_.Basic.DialerProxy);
    if (!d) co_return Fail(d.error());
    const std::string udp = "udp", local;
    auto sock = co_await (*d)->ListenPacket(c, udp, local, server);
    if (!sock) co_return Fail(sock.error());
    co_return kcptun::Dialed{std::move(*sock), server};
  };
  auto opening = plugin_.kcptun->OpenStream(ctx, std::move(dial));
  auto stream = co_await std::move(opening);
  if (!stream) co_return Fail(Errorf("{} connect error: {}", addr_, stream.error()));
  co_return std::move(*stream);
}

}  // namespace zentra::adapter::outbound
