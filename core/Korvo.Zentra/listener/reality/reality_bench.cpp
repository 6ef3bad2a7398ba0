// REALITY handshakes per second (our client against our server, nginx as the
// decoy that every connection also reaches) beside plain TLS 1.3 handshakes
// of the same client shape against our TLS server.

#include <benchmark/benchmark.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/base64/base64.h"
#include "common/net/socket/loopback.h"
#include "common/net/socket/tcp_conn.h"
#include "component/ca/ca.h"
#include "component/tls/fingerprint.h"
#include "component/tls/reality.h"
#include "component/tls/uconn.h"
#include "listener/reality/reality.h"
#include "listener/reality/reality_testing.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::listener::reality {
namespace {

namespace tls = component::tls;
using namespace asio::experimental::awaitable_operators;
using common::net::socket::RunTask;
using common::net::socket::TcpConn;

std::string BenchKey(int from) {
  std::string s;
  for (int i = 0; i < 32; ++i) s.push_back(static_cast<char>(from + i));
  return s;
}

Task<Result<net::ConnPtr>> BenchDial(std::string address) {
  const auto colon = address.rfind(':');
  const net::Addr to{"tcp", address.substr(0, colon), static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)))};
  auto c = co_await TcpConn::Dial(to);
  if (!c) co_return Fail(c.error());
  co_return net::ConnPtr(std::move(*c));
}

Task<bool> BenchServerSide(const Builder& b, net::ConnPtr c) {
  auto r = co_await b.Handshake(std::move(c));
  co_return static_cast<bool>(r);
}

Task<bool> BenchClientSide(net::ConnPtr c, tls::RealityConfig cfg) {
  tls::Config s;
  s.server_name = "www.example.test";
  auto r = co_await tls::GetRealityConn(std::move(c), tls::kHelloChrome120, s, cfg);
  co_return static_cast<bool>(r);
}

void BM_RealityHandshakes(benchmark::State& state) {
  Config cfg;
  cfg.Dest = testing::TheDecoy().Address();
  const std::string priv = BenchKey(1);
  cfg.PrivateKey = common::base64::Encode(priv, common::base64::Encoding::RawURL);
  cfg.ShortID = {"01"};
  cfg.ServerNames = {"www.example.test"};
  auto b = Builder::Build(cfg, [](const std::string& a) { return BenchDial(a); });
  tls::RealityConfig client;
  tls::KeyPtr key = tls::AdoptKey(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(priv.data()), priv.size()));
  std::size_t n = 32;
  EVP_PKEY_get_raw_public_key(key.get(), client.PublicKey.data(), &n);
  client.ShortID[0] = 1;
  RunTask([&](auto) -> Task<void> {
    for (auto _ : state) {
      auto pair = co_await net::socket::LoopbackPair();
      auto [ok_server, ok_client] =
          co_await (BenchServerSide(**b, std::move(pair->second)) && BenchClientSide(std::move(pair->first), client));
      if (!ok_server || !ok_client) {
        state.SkipWithError("handshake failed");
        co_return;
      }
    }
  });
  state.SetItemsProcessed(state.iterations());
}

Task<bool> BenchPlainServer(net::ConnPtr conn, const tls::Config& config) {
  auto s = tls::NewUServer(std::move(conn), config);
  co_return static_cast<bool>(co_await s->Handshake());
}

void BM_PlainTls13Handshakes(benchmark::State& state) {
  auto pem = component::ca::NewRandomTLSKeyPair("p256");
  tls::Config server;
  server.certificates = {*tls::X509KeyPair(pem->certificate_pem, pem->private_key_pem)};
  RunTask([&](auto) -> Task<void> {
    for (auto _ : state) {
      auto pair = co_await net::socket::LoopbackPair();
      tls::Config cfg;
      cfg.insecure_skip_verify = true;
      cfg.server_name = "www.example.test";
      auto client = tls::UClient(std::move(pair->first), cfg, tls::kHelloChrome120);
      auto [ok_server, ok_client] = co_await (BenchPlainServer(std::move(pair->second), server) && client->Handshake());
      if (!ok_server || !ok_client) {
        state.SkipWithError("handshake failed");
        co_return;
      }
    }
  });
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RealityHandshakes)->UseRealTime();
BENCHMARK(BM_PlainTls13Handshakes)->UseRealTime();

}  // namespace
}  // namespace zentra::listener::reality
