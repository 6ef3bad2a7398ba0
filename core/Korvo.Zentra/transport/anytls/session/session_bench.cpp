// Throughput of AnyTLS streams on one session against plain TLS connections
// in the same run, all over loopback TCP: 1 and 16 streams of one client
// session to one server session, and 1 and 16 TLS connections of the TLS
// layer, each stream sending 4 MiB per iteration to a sink. Everything runs
// on one I/O context, so the CPU column is the CPU of both ends. Also: what
// one unread stream does to the other 15 of its session (delivery is
// synchronous, so the session stalls).

#include <benchmark/benchmark.h>

#include <functional>

#include "common/net/socket/loopback.h"
#include "component/tls/conn.h"
#include "component/tls/conn_testing.h"

#include "transport/anytls/session/session.h"

// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::anytls::session {
namespace {

namespace socket = common::net::socket;
namespace tls = component::tls;

constexpr std::size_t kPerStream = 4 << 20;

struct AtBenchSink {
  std::size_t got = 0;
};

Task<void> AtBenchDrain(net::Conn* c, AtBenchSink* sink) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    sink->got += *n;
  }
}

Task<void> AtBenchSend(net::Conn* c, std::size_t total, int* done) {
  static const std::vector<std::byte> chunk(32768, std::byte{0x5a});
  for (std::size_t sent = 0; sent < total; sent += chunk.size())
    if (!co_await c->Write(chunk)) break;
  ++*done;
}

Task<void> AtBenchWait(std::function<bool()> until, std::chrono::milliseconds bound = std::chrono::hours(1)) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!until() && std::chrono::steady_clock::now() < end) {
    t.expires_after(std::chrono::microseconds(200));
    co_await t.async_wait(kAwait);
  }
}

// A TLS pair over loopback: (client, server), handshakes done.
Task<std::pair<net::ConnPtr, net::ConnPtr>> TlsPair() {
  static const tls::Config server_config = tls::tlstest::ServerConfig();
  tls::Config client_config;
  client_config.insecure_skip_verify = true;
  auto pair = co_await socket::LoopbackPair();
  net::ConnPtr c = tls::Client(std::move(pair->first), client_config);
  net::ConnPtr s = tls::Server(std::move(pair->second), server_config);
  // The first bytes complete both handshakes.
  auto ex = co_await asio::this_coro::executor;
  auto hello = [](net::Conn* c) -> Task<void> {
    static const std::byte one[1] = {std::byte{1}};
    (void)co_await c->Write(one);
  };
  asio::co_spawn(ex, hello(c.get()), asio::detached);
  std::byte b[1];
  (void)co_await s->Read(b);
  co_return std::make_pair(std::move(c), std::move(s));
}

struct AtSessions {
  SessionPtr client, server;
  std::vector<net::ConnPtr> client_streams;
  std::vector<std::unique_ptr<StreamConn>> server_streams;
};

// The server side of a stream: acknowledged (or the client's open watchdog
// closes the session), then kept for the benchmark.
Task<void> AtBenchAccept(AtSessions* rig, std::unique_ptr<StreamConn> s) {
  // Its first byte at once: the session delivers nothing else until it is
  // taken.
  std::byte b[1];
  (void)co_await s->Read(b);
  (void)co_await s->Get().HandshakeSuccess();
  rig->server_streams.push_back(std::move(s));
}

// A client and a server session over TLS with `streams` streams open, each
// of its first bytes delivered.
Task<std::unique_ptr<AtSessions>> OpenSessions(int streams) {
  auto ex = co_await asio::this_coro::executor;
  auto tlsp = co_await TlsPair();
  auto rig = std::make_unique<AtSessions>();
  auto* raw = rig.get();
  NewStreamHandler h = [raw](std::unique_ptr<StreamConn> s) { return AtBenchAccept(raw, std::move(s)); };
  rig->server = Session::NewServerSession(ex, std::move(tlsp.second), h, std::make_shared<padding::Slot>());
  auto run = [](SessionPtr s) -> Task<void> { co_await s->Run(); };
  asio::co_spawn(ex, run(rig->server), asio::detached);
  rig->client = Session::NewClientSession(ex, std::move(tlsp.first), std::make_shared<padding::Slot>());
  co_await rig->client->Run();
  for (int i = 0; i < streams; ++i) {
    auto st = co_await rig->client->OpenStream();
    net::ConnPtr c = std::make_unique<StreamConn>(*st);
    static const std::byte hi[1] = {std::byte{0}};
    (void)co_await c->Write(hi);
    rig->client_streams.push_back(std::move(c));
  }
  std::function<bool()> all = [raw, streams] { return static_cast<int>(raw->server_streams.size()) == streams; };
  co_await AtBenchWait(all);
  co_return rig;
}

void BM_AnyTLSStreamsOneSession(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  socket::RunTask([&](auto ex) -> Task<void> {
    auto rig = co_await OpenSessions(streams);
    AtBenchSink sink;
    for (auto& s : rig->server_streams) asio::co_spawn(ex, AtBenchDrain(s.get(), &sink), asio::detached);
    for (auto _ : state) {
      int done = 0;
      const auto want = sink.got + kPerStream * streams;
      for (auto& c : rig->client_streams) asio::co_spawn(ex, AtBenchSend(c.get(), kPerStream, &done), asio::detached);
      std::function<bool()> until = [&] { return done == streams && sink.got >= want; };
      co_await AtBenchWait(until);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerStream * streams));
    (void)rig->client->Close();
    (void)rig->server->Close();
  });
}

void BM_PlainTLSConnections(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  socket::RunTask([&](auto ex) -> Task<void> {
    AtBenchSink sink;
    std::vector<net::ConnPtr> clients, servers;
    for (int i = 0; i < streams; ++i) {
      auto p = co_await TlsPair();
      clients.push_back(std::move(p.first));
      servers.push_back(std::move(p.second));
    }
    for (auto& s : servers) asio::co_spawn(ex, AtBenchDrain(s.get(), &sink), asio::detached);
    for (auto _ : state) {
      int done = 0;
      const auto want = sink.got + kPerStream * streams;
      for (auto& c : clients) asio::co_spawn(ex, AtBenchSend(c.get(), kPerStream, &done), asio::detached);
      std::function<bool()> until = [&] { return done == streams && sink.got >= want; };
      co_await AtBenchWait(until);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerStream * streams));
    for (auto& c : clients) (void)c->Close();
    for (auto& s : servers) (void)s->Close();
  });
}

// 16 streams, one of which the server never reads: bytes the other 15
// deliver in a 200 ms window.
void BM_AnyTLSOneUnreadStream(benchmark::State& state) {
  constexpr int kStreams = 16;
  socket::RunTask([&](auto ex) -> Task<void> {
    auto rig = co_await OpenSessions(kStreams);
    AtBenchSink sink;
    for (int i = 1; i < kStreams; ++i)
      asio::co_spawn(ex, AtBenchDrain(rig->server_streams[i].get(), &sink), asio::detached);
    std::size_t delivered = 0;
    for (auto _ : state) {
      int done = 0;
      const auto before = sink.got;
      for (auto& c : rig->client_streams) asio::co_spawn(ex, AtBenchSend(c.get(), kPerStream, &done), asio::detached);
      std::function<bool()> never = [] { return false; };
      co_await AtBenchWait(never, std::chrono::milliseconds(200));
      delivered += sink.got - before;
      (void)rig->client->Close();
      (void)rig->server->Close();
      std::function<bool()> all_done = [&] { return done == kStreams; };
      co_await AtBenchWait(all_done, std::chrono::seconds(2));
    }
    state.counters["delivered_bytes_in_200ms"] = static_cast<double>(delivered);
  });
}

BENCHMARK(BM_AnyTLSStreamsOneSession)->Arg(1)->Arg(16)->ArgName("streams")->UseRealTime();
BENCHMARK(BM_PlainTLSConnections)->Arg(1)->Arg(16)->ArgName("streams")->UseRealTime();
BENCHMARK(BM_AnyTLSOneUnreadStream)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace zentra::transport::anytls::session
