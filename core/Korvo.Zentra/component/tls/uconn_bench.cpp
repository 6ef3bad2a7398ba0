// Our TLS core beside the OpenSSL connection: bulk bytes per second from the
// client into `openssl s_server`, and full handshakes per second against it
// (X25519 on both: the Chrome 120 hello and OpenSSL's own); and our client
// against our server in X25519MLKEM768.

#include <benchmark/benchmark.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/net/socket/loopback.h"
#include "common/net/socket/tcp_conn.h"
#include "component/ca/ca.h"
#include "component/tls/fingerprint.h"
#include "component/tls/uconn.h"
#include "testing/peer.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::component::tls {
namespace {

namespace net = common::net;
using namespace asio::experimental::awaitable_operators;
using net::socket::RunTask;
using net::socket::TcpConn;

// Runs one `openssl s_server` child process for the benchmarks that talk to another program. The
// same freshly made P-256 pair is kept in memory as `pair`, where the in-process server benchmarks
// take it for their own configuration.
struct BenchPeer {
  BenchPeer() {
    auto pem = ca::NewRandomTLSKeyPair("p256");
    pair = *X509KeyPair(pem->certificate_pem, pem->private_key_pem);
    const auto cert = dir.Write("cert.pem", pem->certificate_pem);
    const auto key = dir.Write("key.pem", pem->private_key_pem);
    // The port is picked before the process starts, because both the command line and `Peer` need
    // it. `-naccept` makes the server exit after that many connections, so the number has to stay
    // above what the handshake benchmark can open.
    port = testing::FreePort();
    peer = std::make_unique<testing::Peer>(
        std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert,
                                 "-key", key, "-quiet", "-naccept", "1000000"},
        port);
  }
  // Members are destroyed in reverse order, so `peer` goes before the directory holding the files
  // it was started with.
  testing::TempDir dir;
  Certificate pair;
  std::uint16_t port = 0;
  std::unique_ptr<testing::Peer> peer;
};

// Built on the first call and kept until the program exits, so the benchmarks share one server
// process and one certificate.
BenchPeer& SharedPeer() {
  static BenchPeer p;
  return p;
}

// Verification is off for both kinds of client because the peer's certificate is self-signed; this
// also keeps chain checking out of the comparison.
std::unique_ptr<Conn> MakeClient(net::ConnPtr inner, bool ours) {
  Config c;
  c.insecure_skip_verify = true;
  c.server_name = "bench.test";
  return ours ? UClient(std::move(inner), c, kHelloChrome120) : Client(std::move(inner), c);
}

// Null stands for a failed TCP connect as well as a failed handshake; callers turn it into a
// skipped benchmark.
Task<std::unique_ptr<Conn>> Dial(std::uint16_t port, bool ours) {
  const net::Addr at{"tcp", "127.0.0.1", port};
  auto tcp = co_await TcpConn::Dial(at);
  if (!tcp) co_return nullptr;
  auto c = MakeClient(std::move(*tcp), ours);
  if (!co_await c->Handshake()) co_return nullptr;
  co_return c;
}

// One connection serves the whole run and is set up before the timed loop, so only writes are
// measured. Each iteration sends 32 MiB in 16384-byte chunks, the largest plaintext a TLS record
// may carry: 33554432 / 16384 = 2048 writes.
void BM_BulkToOpenssl(benchmark::State& state, bool ours) {
  constexpr std::size_t kTotal = 32 << 20, kChunk = 16384;
  std::size_t moved = 0;
  RunTask([&](auto) -> Task<void> {
    auto c = co_await Dial(SharedPeer().port, ours);
    if (!c) {
      state.SkipWithError("handshake failed");
      co_return;
    }
    std::vector<std::byte> buf(kChunk, std::byte{0x5a});
    for (auto _ : state) {
      for (std::size_t sent = 0; sent < kTotal; sent += kChunk)
        if (!co_await c->Write(buf)) co_return;
      moved += kTotal;
    }
    (void)c->Close();
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(moved));
}

// An iteration covers the TCP connect, the handshake and the close, so the rate is for whole
// connections and not for the cryptography alone.
void BM_HandshakesWithOpenssl(benchmark::State& state, bool ours) {
  RunTask([&](auto) -> Task<void> {
    for (auto _ : state) {
      auto c = co_await Dial(SharedPeer().port, ours);
      if (!c) {
        state.SkipWithError("handshake failed");
        co_return;
      }
      (void)c->Close();
    }
  });
  state.SetItemsProcessed(state.iterations());
}

// `config` is held by reference across suspensions, so the caller must keep it alive until the
// task ends.
Task<bool> OurServerSide(net::ConnPtr conn, const Config& config) {
  auto s = NewUServer(std::move(conn), config);
  co_return static_cast<bool>(co_await s->Handshake());
}

void BM_HandshakesOursMlKem(benchmark::State& state) {
  Config server;
  server.certificates = {SharedPeer().pair};
  RunTask([&](auto) -> Task<void> {
    for (auto _ : state) {
      auto pair = co_await net::socket::LoopbackPair();
      Config cfg;
      cfg.insecure_skip_verify = true;
      auto client = UClient(std::move(pair->first), cfg, kHelloChrome133);
      // Both sides have to run together: each waits for the other's messages, so awaiting one
      // before starting the other would never finish.
      auto [ok_server, ok_client] = co_await (OurServerSide(std::move(pair->second), server) && client->Handshake());
      if (!ok_server || !ok_client) {
        state.SkipWithError("handshake failed");
        co_return;
      }
      if (client->State().version != kVersionTLS13) state.SkipWithError("not TLS 1.3");
    }
  });
  state.SetItemsProcessed(state.iterations());
}

Task<std::size_t> DrainAll(net::Conn& c, std::size_t total) {
  std::vector<std::byte> buf(65536);
  std::size_t got = 0;
  while (got < total) {
    auto n = co_await c.Read(buf);
    if (!n) break;
    got += *n;
  }
  co_return got;
}

// Sends whole 16384-byte chunks, so `total` should be a multiple of that; otherwise more than
// `total` goes out and the surplus is left for the next drain.
Task<bool> PumpAll(net::Conn& c, std::size_t total) {
  std::vector<std::byte> buf(16384, std::byte{0x5a});
  for (std::size_t sent = 0; sent < total; sent += buf.size())
    if (!co_await c.Write(buf)) co_return false;
  co_return true;
}

// Bulk into the OpenSSL server connection in this process, so that the
// clients' own cost shows (AES-128-GCM both).
void BM_BulkInProcess(benchmark::State& state, bool ours) {
  constexpr std::size_t kTotal = 64 << 20;
  Config server;
  server.certificates = {SharedPeer().pair};
  std::size_t moved = 0;
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await net::socket::LoopbackPair();
    auto client = MakeClient(std::move(pair->first), ours);
    auto srv = Server(std::move(pair->second), server);
    auto [a, b] = co_await (client->Handshake() && srv->Handshake());
    if (!a || !b) {
      state.SkipWithError("handshake failed");
      co_return;
    }
    for (auto _ : state) {
      // The reader runs beside the writer because a lone writer would stall once the socket
      // buffers filled. Both move exactly 64 MiB, so no bytes carry over into the next iteration.
      auto [sent, got] = co_await (PumpAll(*client, kTotal) && DrainAll(*srv, kTotal));
      if (!sent || got < kTotal) state.SkipWithError("stream ended early");
      moved += kTotal;
    }
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(moved));
}

// Rates use wall-clock time, since part of the work is waiting on sockets or, for the `openssl`
// runs, done in another process.
BENCHMARK_CAPTURE(BM_BulkInProcess, ours_chrome120, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_BulkInProcess, openssl_conn, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_BulkToOpenssl, ours_chrome120, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_BulkToOpenssl, openssl_conn, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_HandshakesWithOpenssl, ours_chrome120, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_HandshakesWithOpenssl, openssl_conn, false)->UseRealTime();
BENCHMARK(BM_HandshakesOursMlKem)->UseRealTime();

}  // namespace
}  // namespace zentra::component::tls
