// Throughput of the copy routine between loopback TCP connections: a writer
// pushes the bytes in, `Copy` moves them across, a reader drains the far end.

#include <benchmark/benchmark.h>

#include <vector>

#include "common/buf/copy.h"
#include "common/net/socket/loopback.h"

namespace zentra::common::buf {
namespace {

using net::socket::LoopbackPair;
using net::socket::RunTask;
using net::socket::TcpConn;

net::Task<void> Feed(TcpConn& c, std::size_t total, std::size_t chunk) {
  std::vector<std::byte> data(chunk, std::byte{0x5a});
  // Sent grows by whole chunks, so total must be a multiple of chunk for the byte check to hold;
  // 64 MiB divides evenly by 1, 16 and 64 KiB.
  for (std::size_t sent = 0; sent < total; sent += chunk) (void)co_await c.Write(data);
  (void)c.CloseWrite();
}

net::Task<void> Drain(TcpConn& c, std::size_t* got) {
  std::vector<std::byte> sink(kCopyBufferSize);
  for (;;) {
    auto n = co_await c.Read(sink);
    // End of stream arrives as an error too, so the half-close after the copy is what ends this
    // loop.
    if (!n) co_return;
    *got += *n;
  }
}

net::Task<void> CopyOnce(std::size_t total, std::size_t chunk, std::size_t* got) {
  auto ex = co_await asio::this_coro::executor;
  auto in = co_await LoopbackPair();
  auto out = co_await LoopbackPair();
  if (!in || !out) co_return;
  auto& [writer, src] = *in;
  auto& [dst, reader] = *out;
  // Feeder and drainer must be under way before the copy is awaited: 64 MiB far exceeds what
  // socket buffers hold, so without a reader the copy would stall.
  asio::co_spawn(ex, Feed(*writer, total, chunk), asio::detached);
  asio::co_spawn(ex, Drain(*reader, got), asio::detached);
  (void)co_await Copy(*dst, *src);
  (void)dst->CloseWrite();
}

void BM_CopyLoopback(benchmark::State& state) {
  const std::size_t total = 64 << 20;
  const auto chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::size_t got = 0;
    RunTask([&](auto) { return CopyOnce(total, chunk, &got); });
    // A failed connection setup also lands here, since it returns with got still 0.
    if (got != total) state.SkipWithError("short copy");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
// The argument is the feeder's write size, not the block size Copy uses.
BENCHMARK(BM_CopyLoopback)->Arg(1 << 10)->Arg(16 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zentra::common::buf
