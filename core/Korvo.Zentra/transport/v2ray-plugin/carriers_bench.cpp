// Throughput of the stream carriers over loopback TCP, plain TCP as the
// reference (bytes per second of payload, one direction), and the heap each
// carried connection adds ("extra_bytes_per_conn", client and server side
// together, beyond a plain loopback pair).

#include <malloc.h>

#include <benchmark/benchmark.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/http/http.h"
#include "common/net/socket/loopback.h"
#include "component/ca/ca.h"
#include "component/tls/conn.h"
#include "transport/v2ray-plugin/v2ray_plugin.h"
#include "transport/ws/websocket.h"

// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport {
namespace {

namespace net = common::net;
namespace tls = component::tls;
using namespace asio::experimental::awaitable_operators;
using net::socket::LoopbackPair;
using net::socket::RunTask;

enum class Kind { kTcp, kWebsocket, kWebsocketTls, kV2rayMux, kHttpUpgrade };

// The key pair is made once, on the first call, and the config then lives to the end of the
// program, so later TLS connections don't pay for key generation and can hold the reference
// freely.
const tls::Config& ServerTLS() {
  static const tls::Config c = [] {
    auto pem = component::ca::NewRandomTLSKeyPair("p256");
    tls::Config cfg;
    cfg.certificates = {*tls::X509KeyPair(pem->certificate_pem, pem->private_key_pem)};
    return cfg;
  }();
  return c;
}

// The server side of a WebSocket upgrade over `conn`.
Task<net::ConnPtr> ServeUpgrade(net::ConnPtr conn, bool with_tls) {
  // TLS has to finish before any HTTP is read: `conn` is replaced by the TLS layer, so the request
  // head below is read as plaintext. A null result tells `Connect`'s caller that the upgrade
  // failed.
  if (with_tls) {
    auto t = tls::Server(std::move(conn), ServerTLS());
    if (!co_await t->Handshake()) co_return nullptr;
    conn = std::move(t);
  }
  common::http::Reader reader(*conn);
  auto head = co_await reader.ReadHead();
  if (!head) co_return nullptr;
  auto req = common::http::ParseRequestHead(*head);
  if (!req) co_return nullptr;
  auto s = co_await ws::StreamUpgradedWebsocketConn(*req, std::move(conn));
  co_return s ? std::move(*s) : nullptr;
}

// Either side may be null when its half of the setup failed, so callers check both before use.
struct Pair {
  net::ConnPtr client, server;
};

// For the Mux kind the server end is the bare WebSocket stream: Mux frames are not unwrapped
// there, and readers see their headers as data.
Task<Pair> Connect(Kind kind) {
  auto pair = co_await LoopbackPair();
  if (kind == Kind::kTcp) co_return Pair{std::move(pair->first), std::move(pair->second)};
  v2ray_plugin::Option o{.Host = "bench.test", .Path = "/"};
  o.Mux = kind == Kind::kV2rayMux;
  o.V2rayHttpUpgrade = kind == Kind::kHttpUpgrade;
  o.TLS = kind == Kind::kWebsocketTls;
  o.SkipCertVerify = true;
  // Both halves must run at once. The client waits for the upgrade reply and the server waits for
  // the request, so awaiting one before starting the other would hang. `o` stays in this frame
  // because the client half takes it by reference.
  auto [client, server] = co_await (v2ray_plugin::NewV2rayObfs(context::Context::Background(),
                                                               std::move(pair->first), o) &&
                                    ServeUpgrade(std::move(pair->second), o.TLS));
  co_return Pair{client ? std::move(*client) : nullptr, std::move(server)};
}

// Whole chunks go out, so a total that is not a multiple of `chunk` is rounded up. With 64 MiB and
// 16384 bytes that is exactly 4096 writes.
Task<void> Pump(net::Conn& from, std::size_t total, std::size_t chunk) {
  std::vector<std::byte> buf(chunk, std::byte{0x5a});
  for (std::size_t sent = 0; sent < total; sent += chunk)
    if (!co_await from.Write(buf)) co_return;
}

// Counts bytes instead of waiting for the end of the stream, because the same connection serves
// the next iteration. A result below `total` means the stream ended or failed early.
Task<std::size_t> Drain(net::Conn& to, std::size_t total) {
  std::vector<std::byte> buf(65536);
  std::size_t got = 0;
  while (got < total) {
    auto n = co_await to.Read(buf);
    if (!n) break;
    got += *n;
  }
  co_return got;
}

void BM_Carrier(benchmark::State& state, Kind kind) {
  constexpr std::size_t kTotal = 64 << 20, kChunk = 16384;
  std::size_t moved = 0;
  RunTask([&](auto) -> Task<void> {
    auto p = co_await Connect(kind);
    if (!p.client || !p.server) co_return;
    // Each 16384-byte write becomes one Mux frame with 8 bytes in front, 4096 * 8 = 32768 in all,
    // and the very first write also carries the 14-byte new-session frame. So the first pass
    // expects 67108864 + 32768 + 14 = 67141646 bytes. Too high a count would leave `Drain` waiting
    // for bytes that don't come.
    for (auto _ : state) {
      // Client to server; the Mux framing is read by the server side as is,
      // so what arrives includes its 8 bytes per frame.
      const std::size_t want = kind == Kind::kV2rayMux ? kTotal + kTotal / kChunk * 8 + 14 * (moved == 0) : kTotal;
      auto got = co_await (Pump(*p.client, kTotal, kChunk) && Drain(*p.server, want));
      // Payload alone is counted, without Mux headers, which keeps the rates of the carriers
      // comparable.
      moved += kTotal;
      if (got < want) state.SkipWithError("stream ended early");
    }
    (void)p.client->Close();
    (void)p.server->Close();
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(moved));
}

// Heap in use now.
std::size_t Heap() { return mallinfo2().uordblks; }

// Opens 200 plain pairs, then 200 carried ones, and compares the heap growth of the two steps.
// Growth of 2,000,000 and then 10,000,000 bytes would give 40,000 extra bytes per connection.
void BM_MemoryPerConnection(benchmark::State& state, Kind kind) {
  constexpr int kConns = 200;
  double extra = 0;
  for (auto _ : state) {
    RunTask([&](auto) -> Task<void> {
      std::vector<Pair> plain, carried;
      const auto before = Heap();
      // The plain pairs stay open until the last sample; freeing them earlier would lower `after`
      // and spoil the difference.
      for (int i = 0; i < kConns; ++i) plain.push_back(co_await Connect(Kind::kTcp));
      const auto mid = Heap();
      for (int i = 0; i < kConns; ++i) carried.push_back(co_await Connect(kind));
      // One small exchange each, so read buffers are in place.
      for (auto& p : carried) {
        if (!p.client || !p.server) continue;
        co_await p.client->Write(std::as_bytes(std::span("x", 1)));
        std::byte b[64];
        (void)co_await p.server->Read(b);
      }
      const auto after = Heap();
      extra = (static_cast<double>(after - mid) - static_cast<double>(mid - before)) / kConns;
      for (auto& p : plain) (void)p.client->Close(), (void)p.server->Close();
      for (auto& p : carried) {
        if (p.client) (void)p.client->Close();
        if (p.server) (void)p.server->Close();
      }
    });
  }
  state.counters["extra_bytes_per_conn"] = extra;
}

BENCHMARK_CAPTURE(BM_Carrier, tcp, Kind::kTcp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Carrier, websocket, Kind::kWebsocket)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Carrier, websocket_tls, Kind::kWebsocketTls)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Carrier, http_upgrade, Kind::kHttpUpgrade)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Carrier, v2ray_mux, Kind::kV2rayMux)->Unit(benchmark::kMillisecond)->UseRealTime();
// One iteration is enough, since it already averages over 200 connections and a further pass would
// just overwrite `extra`.
BENCHMARK_CAPTURE(BM_MemoryPerConnection, websocket, Kind::kWebsocket)->Iterations(1);
BENCHMARK_CAPTURE(BM_MemoryPerConnection, websocket_tls, Kind::kWebsocketTls)->Iterations(1);
BENCHMARK_CAPTURE(BM_MemoryPerConnection, v2ray_mux, Kind::kV2rayMux)->Iterations(1);

}  // namespace
}  // namespace zentra::transport
