// Throughput of the VLESS framing alone, over a stream in memory: the request
// that carries the first payload, stream writes and reads after it, and UDP
// datagrams framed with their length both ways. Payload bytes per second.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

#include "common/net/socket/loopback.h"
#include "transport/vless/vless.h"

// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::vless {
namespace {

using net::socket::RunTask;

// Writes go nowhere; reads give the VLESS response (version 0, no add-ons)
// once, then replay `loop` over and over.
class MemoryConn final : public net::Conn {
 public:
  explicit MemoryConn(std::vector<std::byte> loop = {}) : loop_(std::move(loop)) {}
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    if (response_ < 2) {
      into[0] = std::byte{0};
      ++response_;
      co_return std::size_t{1};
    }
    if (loop_.empty()) co_return Fail(net::ErrEof);
    const std::size_t n = std::min(into.size(), loop_.size() - at_);
    std::memcpy(into.data(), loop_.data() + at_, n);
    at_ = (at_ + n) % loop_.size();
    co_return n;
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override { co_return from.size(); }
  Result<void> Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Result<void> SetDeadline(net::Deadline) override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::vector<std::byte> loop_;
  std::size_t at_ = 0;
  int response_ = 0;
};

Client BenchClient() { return *NewClient("b831381d-6324-4d53-ad4f-8cda48b30811", std::nullopt); }
DstAddr BenchDst(bool udp) { return DstAddr{.UDP = udp, .AddrType = kAtypIPv4, .Addr = {1, 2, 3, 4}, .Port = 443}; }

// The request with the first payload: what the first write of each stream costs.
void BM_VlessRequest(benchmark::State& state) {
  const auto client = BenchClient();
  const auto dst = BenchDst(false);
  const std::vector<std::byte> payload(static_cast<std::size_t>(state.range(0)), std::byte{0x5a});
  for (auto _ : state) {
    auto req = Request(client, dst, payload);
    benchmark::DoNotOptimize(req.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_VlessRequest)->Arg(64)->Arg(1400)->Arg(16384);

// A stream after its header: writes, and reads once the response went by.
void BM_VlessStream(benchmark::State& state) {
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  const bool reading = state.range(1) != 0;
  const std::vector<std::byte> source(1 << 20, std::byte{0x5a});
  std::vector<std::byte> buf(chunk, std::byte{0x5a});
  RunTask([&](auto) -> Task<void> {
    Conn c(std::make_unique<MemoryConn>(source), BenchClient(), BenchDst(false));
    (void)co_await c.Write(buf);
    (void)co_await c.Read(std::span(buf).first(1));
    for (auto _ : state) {
      auto n = reading ? co_await c.Read(buf) : co_await c.Write(buf);
      benchmark::DoNotOptimize(n);
    }
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk));
  state.SetLabel(reading ? "read" : "write");
}
BENCHMARK(BM_VlessStream)->Args({16384, 0})->Args({16384, 1});

// UDP datagrams: the length prefix on the way out, the length and the copy
// on the way in.
void BM_VlessDatagrams(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const bool reading = state.range(1) != 0;
  // Frames of `size` bytes back to back.
  std::vector<std::byte> frames;
  for (int i = 0; i < 64; ++i) {
    frames.push_back(static_cast<std::byte>(size >> 8));
    frames.push_back(static_cast<std::byte>(size));
    frames.insert(frames.end(), size, std::byte{0x5a});
  }
  std::vector<std::byte> payload(size, std::byte{0x5a}), buf(65536);
  const net::Addr to{"udp", "1.2.3.4", 443};
  RunTask([&](auto) -> Task<void> {
    auto stream = std::make_unique<Conn>(std::make_unique<MemoryConn>(frames), BenchClient(), BenchDst(true));
    PacketConn pc(std::move(stream), to);
    (void)co_await pc.WriteTo(payload, to);  // the request goes with the first
    for (auto _ : state) {
      if (reading) {
        auto r = co_await pc.ReadFrom(buf);
        benchmark::DoNotOptimize(r);
      } else {
        auto w = co_await pc.WriteTo(payload, to);
        benchmark::DoNotOptimize(w);
      }
    }
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetLabel(reading ? "read" : "write");
}
BENCHMARK(BM_VlessDatagrams)->Args({1400, 0})->Args({1400, 1});

}  // namespace
}  // namespace zentra::transport::vless
