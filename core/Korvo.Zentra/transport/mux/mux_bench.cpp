// Throughput of multiplexed streams against plain loopback TCP connections in
// the same run: 1 and 16 streams of one multiplexed connection per session
// kind, and 1 and 16 plain connections, each stream sending 4 MiB per
// iteration to a sink. Client and server run on one I/O context, as both
// plain ends do. Payload bytes per second.

#include <benchmark/benchmark.h>

#include <functional>

#include <boost/asio/detached.hpp>

#include "common/net/socket/loopback.h"
#include "transport/mux/mux.h"

// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::mux {
namespace {

using net::socket::LoopbackPair;
using net::socket::RunTask;

// Each benchmark opens its streams once, then in every timed iteration spawns one BenchSend per
// stream while BenchDrain tasks at the other end add what they read to one shared BenchSink.
// BenchWait ends the iteration only when all senders are done and the sink has grown by the full
// amount, so bytes still in flight count towards the time. The streams stay open between
// iterations because a drain runs until its read fails.
constexpr std::size_t kPerStream = 4 << 20;

struct BenchSink {
  std::size_t got = 0;
};

Task<void> BenchDrain(net::ConnPtr c, BenchSink* sink) {
  std::vector<std::byte> buf(65536);
  while (true) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    sink->got += *n;
  }
}

// Counts itself done even after a failed write, so `done` alone does not prove that bytes moved;
// the waiter checks the sink too. 4 MiB is 128 chunks of 32768 bytes, with no overshoot.
Task<void> BenchSend(net::Conn* c, std::size_t total, int* done) {
  static const std::vector<std::byte> chunk(32768, std::byte{0x5a});
  for (std::size_t sent = 0; sent < total; sent += chunk.size())
    if (!co_await c->Write(chunk)) break;
  ++*done;
}

// Polls on a timer, which leaves the context free for the transfers; an iteration may therefore be
// measured about 200 microseconds too long.
Task<void> BenchWait(std::function<bool()> until) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!until()) {
    t.expires_after(std::chrono::microseconds(200));
    co_await t.async_wait(kAwait);
  }
}

void BM_MuxStreams(benchmark::State& state) {
  const auto protocol = static_cast<Protocol>(state.range(0));
  const int streams = static_cast<int>(state.range(1));
  RunTask([&](auto ex) -> Task<void> {
    auto sink = std::make_shared<BenchSink>();
    ServerHandler h;
    h.tcp = [sink](net::ConnPtr s, SocksAddr) { return BenchDrain(std::move(s), sink.get()); };
    ClientOptions o;
    o.protocol = protocol;
    o.max_connections = 1;
    o.dial = [h, ex](const context::Context&, const SocksAddr&) -> Task<Result<net::ConnPtr>> {
      // Captures live in the closure object, parameters in the coroutine frame, so the handler and
      // executor are passed as arguments and stay valid across suspension.
      return [](ServerHandler h, asio::any_io_executor ex) -> Task<Result<net::ConnPtr>> {
        auto pair = co_await LoopbackPair();
        asio::co_spawn(ex, ServeConn(std::move(pair->second), h), asio::detached);
        co_return net::ConnPtr(std::move(pair->first));
      }(h, ex);
    };
    auto client = *Client::New(o);
    std::vector<net::ConnPtr> open;
    for (int i = 0; i < streams; ++i) {
      auto st = co_await client->DialContext(context::Context::Background(), SocksAddr::Parse("127.0.0.1", 9));
      open.push_back(std::move(*st));
    }
    for (auto _ : state) {
      int done = 0;
      const auto want = sink->got + kPerStream * streams;
      for (auto& c : open) asio::co_spawn(ex, BenchSend(c.get(), kPerStream, &done), asio::detached);
      // The senders hold a pointer to this iteration's `done`, so the loop must not move on before
      // every one of them has reported.
      std::function<bool()> until = [&] { return done == streams && sink->got >= want; };
      co_await BenchWait(until);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerStream * streams));
    for (auto& c : open) (void)c->Close();
    client->Reset();
  });
}

void BM_PlainStreams(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  RunTask([&](auto ex) -> Task<void> {
    BenchSink sink;
    std::vector<net::ConnPtr> open;
    for (int i = 0; i < streams; ++i) {
      auto pair = co_await LoopbackPair();
      asio::co_spawn(ex, BenchDrain(std::move(pair->second), &sink), asio::detached);
      open.push_back(std::move(pair->first));
    }
    for (auto _ : state) {
      int done = 0;
      const auto want = sink.got + kPerStream * streams;
      for (auto& c : open) asio::co_spawn(ex, BenchSend(c.get(), kPerStream, &done), asio::detached);
      std::function<bool()> until = [&] { return done == streams && sink.got >= want; };
      co_await BenchWait(until);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerStream * streams));
    for (auto& c : open) (void)c->Close();
  });
}

// Six runs, three kinds by two stream counts; the kind number is cast straight to Protocol. Real
// time is used because the rate should follow the wall clock, not CPU time.
BENCHMARK(BM_MuxStreams)->ArgsProduct({{0, 1, 2}, {1, 16}})->ArgNames({"kind", "streams"})->UseRealTime();
BENCHMARK(BM_PlainStreams)->Arg(1)->Arg(16)->ArgName("streams")->UseRealTime();

}  // namespace
}  // namespace zentra::transport::mux
