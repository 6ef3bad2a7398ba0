// Throughput of one stream through the tunnel: a fake inbound (a pipe end)
// → tunnel → DIRECT → a loopback sink that discards.

#include <benchmark/benchmark.h>

#include "adapter/outbound/direct.h"
#include "common/net/deadline/pipe.h"
#include "common/net/socket/loopback.h"
#include "tunnel/routing.h"
#include "tunnel/test_proxy.h"

namespace zentra::tunnel {
namespace {

// Takes a single connection and reads until an error or the end of the stream. `l` is used for the
// accept alone, but `got` is written for as long as bytes arrive, so the counter must outlive this
// detached task.
Task<void> Sink(common::net::socket::TcpListener& l, std::size_t& got) {
  auto c = co_await l.Accept();
  if (!c) co_return;
  std::vector<std::byte> buf(65536);
  while (true) {
    auto r = co_await (*c)->Read(buf);
    if (!r) break;
    got += *r;
  }
}

Task<void> Pump(asio::any_io_executor ex, std::size_t total, std::size_t& got) {
  const common::net::Addr any{"tcp", "127.0.0.1", 0};
  auto l = common::net::socket::TcpListener::Listen(ex, any);
  if (!l) co_return;
  asio::co_spawn(ex, Sink(*l, got), asio::detached);
  auto m = std::make_shared<constant::Metadata>();
  m->SrcIP = *common::netip::ParseAddr("127.0.0.1");
  m->SrcPort = 40000;
  m->DstIP = *common::netip::ParseAddr("127.0.0.1");
  // The listener was bound to port 0, so the port the system picked has to be read back here.
  m->DstPort = l->LocalAddr().port;
  auto [client, inbound] = common::net::deadline::Pipe(ex);
  asio::co_spawn(ex, HandleTCP(std::move(inbound), std::move(m)), asio::detached);
  std::vector<std::byte> chunk(32768);
  // 64 MiB in chunks of 32768 bytes makes 2048 writes; a failed write ends the loop early.
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    if (!co_await client->Write(chunk)) break;
  }
  (void)client->Close();
}

void BM_StreamThroughDirect(benchmark::State& state) {
  UpdateProxies(ProxyTable{{"DIRECT", std::make_shared<TestProxy>(adapter::outbound::NewDirect())}});
  // The status starts as Suspend, in which `HandleTCP` closes the connection without dialing.
  OnRunning();
  SetMode(TunnelMode::Direct);
  const std::size_t total = 64 << 20;
  for (auto _ : state) {
    std::size_t got = 0;
    common::net::socket::RunTask([&](asio::any_io_executor ex) { return Pump(ex, total, got); });
    // `SetBytesProcessed` sets a total instead of adding to it, so each iteration adds its own
    // count to the previous value.
    state.SetBytesProcessed(state.bytes_processed() + static_cast<std::int64_t>(got));
  }
  OnSuspend();
}

BENCHMARK(BM_StreamThroughDirect)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zentra::tunnel
