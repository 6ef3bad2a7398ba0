#include "adapter/outbound/gun_transport.h"

#include "adapter/outbound/dial.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::adapter::outbound {

namespace {

Task<Result<common::net::ConnPtr>> DialWith(const context::Context& ctx, component::dialer::Options options,
                                            std::string dialer_proxy, std::string addr) {
  auto d = component::dialer::NewDialer(options);
  co_return co_await DialServer(ctx, d, std::move(dialer_proxy), std::move(addr));
}

}  // namespace

transport::gun::TransportPtr NewGunTransport(component::dialer::Options options, std::string dialer_proxy,
                                             std::string addr, std::shared_ptr<const component::tls::Config> tls,
                                             std::string client_fingerprint, transport::stream_tls::ECHConfigPtr ech,
                                             transport::stream_tls::RealityClientPtr reality) {
  // A plain lambda around a coroutine of its own: the lambda's captures may
  // go before the dial ends.
  auto dial = [options = std::move(options), dialer_proxy = std::move(dialer_proxy), addr = std::move(addr)](
                  const context::Context& ctx, std::string, std::string) {
    return DialWith(ctx, options, dialer_proxy, addr);
  };
  return transport::gun::NewHTTP2Client(std::move(dial), std::move(tls), std::move(client_fingerprint), std::move(ech),
                                         std::move(reality));
}

}  // namespace zentra::adapter::outbound
