// REALITY handshakes per second (our client against our server, nginx as the
// decoy that every connection also reaches) beside plain TLS 1.3 handshakes
// of the same client shape against our TLS server.
//
// The decoy stands for another host: nginx runs on CPUs of its own and the
// bench thread on the others. Sharing them, the scheduler puts nginx, woken
// by our writes, on the bench thread's CPU, and nginx's own handshake work
// shows up as our wall time (about one preemption per handshake). Set
// ZENTRA_BENCH_DECOY_SHARED=1 to measure that way.

#include <sched.h>

#include <cstdlib>
#include <string_view>

#include <benchmark/benchmark.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/base64/base64.h"
#include "common/coro/semaphore.h"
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
using common::net::socket::TcpListener;

// The decoy, on the last two CPUs this process may use when there are at
// least four; the calling thread then keeps to the rest.
testing::Decoy& BenchDecoy() {
  static testing::Decoy* decoy = [] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
      for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &allowed)) cpus.push_back(i);
    const char* shared = std::getenv("ZENTRA_BENCH_DECOY_SHARED");
    if (cpus.size() < 4 || (shared != nullptr && std::string_view(shared) == "1")) return new testing::Decoy();
    const int a = cpus[cpus.size() - 2];
    const int b = cpus[cpus.size() - 1];
    auto* d = new testing::Decoy(std::to_string(a) + "," + std::to_string(b));
    CPU_CLR(a, &allowed);
    CPU_CLR(b, &allowed);
    sched_setaffinity(0, sizeof allowed, &allowed);
    return d;
  }();
  return *decoy;
}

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

// Runs `handshake` once per iteration with up to state.range(0) of them in
// flight: one at a time gives the latency's rate, several the server's
// capacity while each waits on its peer (the decoy, for REALITY).
template <class Handshake>
void RunHandshakes(benchmark::State& state, Handshake handshake) {
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  RunTask([&](auto ex) -> Task<void> {
    // One listener for every pair: a listener per pair makes the kernel's
    // port search over thousands of closed sockets the cost measured.
    auto listener = TcpListener::Listen(ex, {"tcp", "127.0.0.1", 0});
    if (!listener) {
      state.SkipWithError("no listener");
      co_return;
    }
    const net::Addr at = listener->LocalAddr();
    common::coro::Semaphore permits{in_flight};
    bool failed = false;
    for (auto _ : state) {
      co_await permits.Acquire();
      if (failed) break;
      asio::co_spawn(ex, [&]() -> Task<void> {
        auto dialled = co_await TcpConn::Dial(at);
        auto accepted = co_await listener->Accept();
        bool ok = dialled && accepted;
        if (ok) ok = co_await handshake(net::ConnPtr(std::move(*dialled)), net::ConnPtr(std::move(*accepted)));
        if (!ok) failed = true;
        permits.Release();
      }, asio::detached);
    }
    for (std::size_t i = 0; i < in_flight; ++i) co_await permits.Acquire();
    if (failed) state.SkipWithError("handshake failed");
  });
  state.SetItemsProcessed(state.iterations());
}

void BM_RealityHandshakes(benchmark::State& state) {
  Config cfg;
  cfg.Dest = BenchDecoy().Address();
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
  RunHandshakes(state, [&](net::ConnPtr c, net::ConnPtr s) -> Task<bool> {
    auto [ok_server, ok_client] =
        co_await (BenchServerSide(**b, std::move(s)) && BenchClientSide(std::move(c), client));
    co_return ok_server && ok_client;
  });
}

Task<bool> BenchPlainServer(net::ConnPtr conn, const tls::Config& config) {
  auto s = tls::NewUServer(std::move(conn), config);
  co_return static_cast<bool>(co_await s->Handshake());
}

void BM_PlainTls13Handshakes(benchmark::State& state) {
  (void)BenchDecoy();  // the same CPUs as the REALITY rows
  auto pem = component::ca::NewRandomTLSKeyPair("p256");
  tls::Config server;
  server.certificates = {*tls::X509KeyPair(pem->certificate_pem, pem->private_key_pem)};
  RunHandshakes(state, [&](net::ConnPtr c, net::ConnPtr s) -> Task<bool> {
    tls::Config cfg;
    cfg.insecure_skip_verify = true;
    cfg.server_name = "www.example.test";
    auto client = tls::UClient(std::move(c), cfg, tls::kHelloChrome120);
    auto [ok_server, ok_client] = co_await (BenchPlainServer(std::move(s), server) && client->Handshake());
    co_return ok_server && static_cast<bool>(ok_client);
  });
}

BENCHMARK(BM_RealityHandshakes)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_PlainTls13Handshakes)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace
}  // namespace zentra::listener::reality
