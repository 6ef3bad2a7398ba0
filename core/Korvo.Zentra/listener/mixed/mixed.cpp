/*
 * Serves several proxy protocols on one port by looking at the first byte of a connection and
 * handing the whole connection to the matching handler. `NewWithConfig` plugs that dispatch into
 * the common proxy listener.
 */
#include "listener/mixed/mixed.h"

#include "common/net/buffered_conn.h"
#include "listener/http/http.h"
#include "listener/socks/socks.h"

namespace zentra::listener::mixed {

Task<void> HandleConn(common::net::ConnPtr conn, constant::Tunnel& tunnel, component::auth::AuthStorePtr store,
                      inbound::AdditionsPtr additions) {
  auto bc = common::net::NewBufferedConn(std::move(conn));
  // Peeking leaves the byte in the buffer, so the chosen handler still reads its protocol from the
  // start. "GET" begins with 71, which is neither 4 nor 5 and goes to HTTP.
  auto first = co_await bc->Peek(1);
  if (first.bytes.empty()) {
    bc->Close();
    co_return;
  }
  switch (static_cast<std::uint8_t>(first.bytes[0])) {
    case 4: co_await socks::HandleSocks4(std::move(bc), tunnel, std::move(store), std::move(additions)); break;
    case 5: co_await socks::HandleSocks5(std::move(bc), tunnel, std::move(store), std::move(additions)); break;
    default: co_await http::HandleConn(std::move(bc), tunnel, std::move(store), std::move(additions));
  }
}

Result<inbound::ProxyListenerPtr> NewWithConfig(const inbound::AuthServer& settings, constant::Tunnel& tunnel,
                                                inbound::Additions additions) {
  return inbound::NewProxyListener(settings, tunnel, std::move(additions), "DEFAULT-MIXED", HandleConn);
}

}  // namespace zentra::listener::mixed
