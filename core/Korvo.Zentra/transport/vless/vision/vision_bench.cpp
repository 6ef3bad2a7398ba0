// Inner TLS 1.3 bulk data over an outer TLS 1.3 connection on loopback: once
// Vision went direct (the outer layer idle) beside the same through the outer
// TLS itself (a VLESS stream without a flow). Bytes per second and CPU time.

#include <benchmark/benchmark.h>

#include "common/net/socket/loopback.h"
#include "component/ca/ca.h"
#include "component/tls/conn.h"
#include "transport/vless/vision/vision.h"

// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::vless::vision {
namespace {

using common::net::socket::LoopbackPair;
using common::net::socket::RunTask;
namespace tls = component::tls;

constexpr std::array<std::uint8_t, 16> kBenchId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

tls::Config VisionBenchServer() {
  auto pem = component::ca::NewRandomTLSKeyPair("p256");
  tls::Config c;
  c.certificates = {*tls::X509KeyPair(pem->certificate_pem, pem->private_key_pem)};
  return c;
}
tls::Config VisionBenchClient() {
  tls::Config c;
  c.insecure_skip_verify = true;
  c.server_name = "bench.test";
  return c;
}

Task<void> VisionBenchWait(bool* flag) {
  auto ex = co_await asio::this_coro::executor;
  while (!*flag) {
    asio::steady_timer t(ex, std::chrono::microseconds(0));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Task<void> VisionBenchHandshake(tls::Conn* c, bool* done) {
  (void)co_await c->Handshake();
  *done = true;
}

Task<void> VisionBenchDrain(common::net::Conn* c, std::size_t total, bool* done) {
  std::vector<std::byte> buf(65536);
  std::size_t got = 0;
  while (got < total) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    got += *n;
  }
  *done = true;
}

void BM_InnerTlsOverOuterTls(benchmark::State& state) {
  const bool vision = state.range(0) != 0;
  const auto scfg = VisionBenchServer();
  const std::vector<std::byte> chunk(16384, std::byte{0x5a});
  RunTask([&](auto ex) -> Task<void> {
    auto pair = co_await LoopbackPair();
    std::unique_ptr<tls::Conn> ctls = tls::Client(std::move(pair->first), VisionBenchClient());
    std::unique_ptr<tls::Conn> stls = tls::Server(std::move(pair->second), scfg);
    bool shaken = false;
    asio::co_spawn(ex, VisionBenchHandshake(stls.get(), &shaken), asio::detached);
    (void)co_await ctls->Handshake();
    co_await VisionBenchWait(&shaken);
    common::net::ConnPtr up, down;
    if (vision) {
      common::net::Layer* cl = ctls.get();
      common::net::Layer* sl = stls.get();
      up = *NewConn(std::move(ctls), cl, kBenchId);
      down = *NewConn(std::move(stls), sl, kBenchId);
    } else {
      up = std::move(ctls);
      down = std::move(stls);
    }
    // The inner session: the server end is made first, its handshake runs
    // beside the client's.
    auto inner_server = tls::Server(std::move(down), scfg);
    auto inner_client = tls::Client(std::move(up), VisionBenchClient());
    bool inner_shaken = false;
    asio::co_spawn(ex, VisionBenchHandshake(inner_server.get(), &inner_shaken), asio::detached);
    (void)co_await inner_client->Handshake();
    co_await VisionBenchWait(&inner_shaken);
    // A first exchange both ways takes Vision to its direct copy.
    {
      bool d = false;
      asio::co_spawn(ex, VisionBenchDrain(inner_server.get(), chunk.size(), &d), asio::detached);
      (void)co_await inner_client->Write(chunk);
      co_await VisionBenchWait(&d);
      bool e = false;
      asio::co_spawn(ex, VisionBenchDrain(inner_client.get(), chunk.size(), &e), asio::detached);
      (void)co_await inner_server->Write(chunk);
      co_await VisionBenchWait(&e);
    }
    const std::size_t per_round = 64 * chunk.size();
    for (auto _ : state) {
      bool drained = false;
      asio::co_spawn(ex, VisionBenchDrain(inner_client.get(), per_round, &drained), asio::detached);
      for (int i = 0; i < 64; ++i) (void)co_await inner_server->Write(chunk);
      co_await VisionBenchWait(&drained);
    }
    (void)inner_client->Close();
    (void)inner_server->Close();
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * 16384);
  state.SetLabel(vision ? "vision (direct)" : "no flow");
}
BENCHMARK(BM_InnerTlsOverOuterTls)->Arg(1)->Arg(0)->UseRealTime();

}  // namespace
}  // namespace zentra::transport::vless::vision
