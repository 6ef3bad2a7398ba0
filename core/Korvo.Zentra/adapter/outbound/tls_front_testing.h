#pragma once
// Test servers in front of a plain server: each accepted stream is unwrapped
// (TLS with ECH keys, ShadowTLS, ...) and relayed to a loopback port.

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/coro/asio.h"
#include "common/net/relay.h"
#include "common/net/socket/tcp_conn.h"
#include "common/base64/base64.h"
#include "common/crypto/hpke.h"
#include "component/tls/ech.h"
#include "component/tls/uconn.h"
#include "component/tls/x509.h"

namespace zentra::adapter::outbound::fronttest {

namespace net = common::net;

// A server on a thread of its own: each accepted stream is unwrapped (no
// stream: it was handled there) and the result relayed to 127.0.0.1:`port`.
class RelayFront {
 public:
  using Unwrap = std::function<Task<net::ConnPtr>(net::ConnPtr)>;
  RelayFront(Unwrap unwrap, std::uint16_t port)
      : listener_(std::make_unique<net::socket::TcpListener>(
            std::move(*net::socket::TcpListener::Listen(io_.get_executor(), {"tcp", "127.0.0.1", 0})))),
        unwrap_(std::move(unwrap)),
        port_(port) {
    asio::co_spawn(io_, AcceptLoop(this), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RelayFront() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t Port() const { return listener_->LocalAddr().port; }

 private:
  static Task<void> HandleOne(RelayFront* self, net::ConnPtr conn) {
    auto inner = co_await self->unwrap_(std::move(conn));
    if (!inner) co_return;
    const net::Addr at{"tcp", "127.0.0.1", self->port_};
    auto next = co_await net::socket::TcpConn::Dial(at);
    if (!next) co_return;
    co_await net::Relay(*inner, **next);
  }
  static Task<void> AcceptLoop(RelayFront* self) {
    for (;;) {
      auto c = co_await self->listener_->Accept();
      if (!c) co_return;
      asio::co_spawn(self->io_, HandleOne(self, std::move(*c)), asio::detached);
    }
  }
  asio::io_context io_;
  std::unique_ptr<net::socket::TcpListener> listener_;
  Unwrap unwrap_;
  std::uint16_t port_;
  std::thread thread_;
};

// Our TLS 1.3 server holding ECH keys; the names of the connections that
// came in ECH are kept.
struct EchNames {
  std::mutex mu;
  std::vector<std::string> names;
};

inline Task<net::ConnPtr> EchUnwrap(const component::tls::Config* config, EchNames* seen, net::ConnPtr conn) {
  auto tls = component::tls::NewUServer(std::move(conn), *config);
  if (!co_await tls->Handshake()) co_return nullptr;
  if (tls->State().ech_accepted) {
    std::lock_guard lock(seen->mu);
    seen->names.push_back(tls->State().server_name);
  }
  co_return net::ConnPtr(std::move(tls));
}

// Server settings for `cert_pem`/`key_pem` holding a fresh ECH key, and the
// standard-base64 configuration list that clients put into ech-opts.
struct EchServer {
  component::tls::Config server;
  std::string config_list;
};

inline EchServer MakeEchServer(const std::string& cert_pem, const std::string& key_pem, const std::string& public_name) {
  EchServer out;
  out.server.certificates = {*component::tls::X509KeyPair(cert_pem, key_pem)};
  const auto kp = common::crypto::HpkeGenerateKeyPair();
  const std::string config = component::tls::core::MakeEchConfig(3, kp.public_key, public_name);
  out.server.encrypted_client_hello_keys = {{config, kp.private_key}};
  out.config_list = common::base64::Encode(component::tls::core::MarshalEchConfigList({config}),
                                           common::base64::Encoding::Std);
  return out;
}

}  // namespace zentra::adapter::outbound::fronttest
