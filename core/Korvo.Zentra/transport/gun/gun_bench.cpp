// Throughput of the HTTP/2 carriers over loopback TCP (cleartext HTTP/2, so
// the figures show the framing alone): one gun call and one HTTP/2 "PUT"
// stream, payload bytes per second in one direction; and the heap a gun call
// adds on a shared connection.

#include <malloc.h>

#include <benchmark/benchmark.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/net/socket/loopback.h"
#include "transport/gun/gun.h"
#include "transport/h2/h2.h"

// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::gun {
namespace {

using namespace asio::experimental::awaitable_operators;
using net::socket::LoopbackPair;
using net::socket::RunTask;

// Each benchmark joins a client and a server on one executor by a loopback TCP pair and opens its
// streams outside any timed copying loop of its own. The throughput runs send one byte first, wait
// until the server has published its end of the stream, take that byte off, and then let a writer
// and a reader move kTotal bytes per iteration. The stream is kept between iterations, so each one
// has to consume exactly what it sent. The memory run holds its calls open instead and compares
// the heap in use before and after.
constexpr std::size_t kTotal = 64 << 20, kChunk = 16384;

Task<void> Pump(net::Conn& c) {
  std::vector<std::byte> buf(kChunk, std::byte{0x5a});
  // kTotal is a multiple of kChunk (4096 writes of 16384 bytes), so exactly kTotal is sent and no
  // surplus is left for the next iteration.
  for (std::size_t sent = 0; sent < kTotal; sent += kChunk)
    if (!co_await c.Write(buf)) co_return;
}

Task<std::size_t> Drain(net::Conn& c) {
  std::vector<std::byte> buf(65536);
  std::size_t got = 0;
  // Stops on the byte count and not on the end of the stream, which stays open between iterations.
  // A failed read leaves a count below kTotal for the caller to report.
  while (got < kTotal) {
    auto n = co_await c.Read(buf);
    if (!n) break;
    got += *n;
  }
  co_return got;
}

void BM_Gun(benchmark::State& state) {
  std::size_t moved = 0;
  RunTask([&](auto ex) -> Task<void> {
    auto pair = co_await LoopbackPair();
    // What the server's call handler shares with the benchmark; it outlives
    // either side.
    struct Shared {
      net::Conn* server_side = nullptr;
      bool stop = false;
      net::deadline::Notifier changed;
    };
    auto shared = std::make_shared<Shared>();
    auto handler = NewServerHandler("GunService", [shared](net::ConnPtr c) -> Task<void> {
      // A borrowed pointer: the parameter `c` owns the connection, so the handler must stay
      // suspended while the benchmark reads through it.
      shared->server_side = c.get();
      shared->changed.NotifyAll();
      auto ex = co_await asio::this_coro::executor;
      net::deadline::Parker parker(ex, {&shared->changed});
      while (!shared->stop) co_await parker.Park();
      shared->server_side = nullptr;
    });
    auto server = *http2::Session::Server(ex, std::move(pair->second), handler);
    // DialFn is a std::function and needs a copyable callable; the shared_ptr lets the lambda be
    // copied while the connection is moved out once.
    auto given = std::make_shared<net::ConnPtr>(std::move(pair->first));
    auto transport = NewHTTP2Client(
        [given](const context::Context&, std::string, std::string) -> Task<Result<net::ConnPtr>> {
          co_return std::move(*given);
        },
        nullptr, "");
    const Config cfg{.Host = "bench.test"};
    auto client = co_await StreamGunWithTransport(transport, cfg);
    co_await client->Write(std::as_bytes(std::span("x", 1)));
    {
      net::deadline::Parker parker(ex, {&shared->changed});
      while (shared->server_side == nullptr) co_await parker.Park();
    }
    // Without this read the first Drain would count the warm-up byte and leave one byte of its own
    // round behind.
    std::byte one[1];
    (void)co_await shared->server_side->Read(one);
    for (auto _ : state) {
      // Pump yields nothing, so the combined result is Drain's count alone.
      auto got = co_await (Pump(*client) && Drain(*shared->server_side));
      moved += got;
      if (got < kTotal) state.SkipWithError("stream ended early");
    }
    // The flag is set before the notify, because the parked handler rechecks it on waking.
    shared->stop = true;
    shared->changed.NotifyAll();
    (void)client->Close();
    transport->Close();
    server->Close();
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(moved));
}

void BM_H2Put(benchmark::State& state) {
  std::size_t moved = 0;
  RunTask([&](auto ex) -> Task<void> {
    auto pair = co_await LoopbackPair();
    // The server side reads the request body.
    http2::StreamPtr body;
    net::deadline::Notifier arrived;
    auto server = *http2::Session::Server(ex, std::move(pair->second), [&](http2::StreamPtr st) -> Task<void> {
      (void)st->Respond(200, {});
      // Holding the stream pointer lets the body be read after the handler has returned, so no
      // handler has to stay parked here.
      body = st;
      arrived.NotifyAll();
      co_return;
    });
    h2::H2Config cfg{.Hosts = {"bench.test"}, .Path = "/"};
    auto client = co_await h2::StreamH2Conn(context::Context::Background(), std::move(pair->first), cfg);
    co_await (*client)->Write(std::as_bytes(std::span("x", 1)));
    net::deadline::Parker parker(ex, {&arrived});
    while (!body) co_await parker.Park();
    std::byte one[1];
    (void)co_await body->Read(one);
    auto drain = [](http2::Stream& st) -> Task<std::size_t> {
      std::vector<std::byte> buf(65536);
      std::size_t got = 0;
      while (got < kTotal) {
        auto n = co_await st.Read(buf);
        if (!n) break;
        got += *n;
      }
      co_return got;
    };
    for (auto _ : state) {
      auto got = co_await (Pump(**client) && drain(*body));
      moved += got;
      if (got < kTotal) state.SkipWithError("stream ended early");
    }
    (void)(*client)->Close();
    server->Close();
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(moved));
}

// Heap per open gun call, client and server side, on one shared HTTP/2
// connection (each call has sent and received one message).
void BM_MemoryPerGunCall(benchmark::State& state) {
  constexpr int kCalls = 200;
  double per_call = 0;
  for (auto _ : state) {
    RunTask([&](auto ex) -> Task<void> {
      auto pair = co_await LoopbackPair();
      auto held = std::make_shared<std::vector<net::ConnPtr>>();
      auto stop = std::make_shared<bool>(false);
      auto handler = NewServerHandler("GunService", [held, stop](net::ConnPtr c) -> Task<void> {
        std::byte b[8];
        if (co_await c->Read(b)) (void)co_await c->Write(std::span(b, 1));
        auto ex = co_await asio::this_coro::executor;
        held->push_back(std::move(c));
        // The handler's frame and timer live until `stop`, so they count in the measured heap.
        while (!*stop) {
          asio::steady_timer t(ex, std::chrono::milliseconds(10));
          co_await t.async_wait(kAwait);
        }
      });
      auto server = *http2::Session::Server(ex, std::move(pair->second), handler);
      auto given = std::make_shared<net::ConnPtr>(std::move(pair->first));
      auto transport = NewHTTP2Client(
          [given](const context::Context&, std::string, std::string) -> Task<Result<net::ConnPtr>> {
            co_return std::move(*given);
          },
          nullptr, "");
      const Config cfg{.Host = "bench.test"};
      std::vector<net::ConnPtr> calls;
      // The first call still dials the shared client session after this point, so that cost is
      // spread over the 200 calls.
      const auto before = mallinfo2().uordblks;
      for (int i = 0; i < kCalls; ++i) {
        auto c = co_await StreamGunWithTransport(transport, cfg);
        co_await c->Write(std::as_bytes(std::span("x", 1)));
        std::byte b[1];
        (void)co_await c->Read(b);
        calls.push_back(std::move(c));
      }
      // Cast before subtracting, since the counters are unsigned and a shrinking heap would wrap.
      // Growth of 2,000,000 bytes gives 10,000 per call.
      per_call = (static_cast<double>(mallinfo2().uordblks) - static_cast<double>(before)) / kCalls;
      *stop = true;
      for (auto& c : calls) (void)c->Close();
      transport->Close();
      server->Close();
    });
  }
  state.counters["extra_bytes_per_call"] = per_call;
}

BENCHMARK(BM_Gun)->Unit(benchmark::kMillisecond)->UseRealTime();
// One iteration is enough: the result is a heap difference, not a time, and a further round would
// overwrite it.
BENCHMARK(BM_MemoryPerGunCall)->Iterations(1);
BENCHMARK(BM_H2Put)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zentra::transport::gun
