// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Goodput of one QUIC download under each sending controller on a lossy
// loopback: our endpoint on both ends, in a network namespace made for the
// run, where nftables drops N % of the server port's UDP packets (both ways,
// each datagram on its own: the namespace's loopback segments every batch).
// The server sends; each row names the controller and the loss. Root only
// (the namespace); otherwise every row is skipped.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "common/net/socket/udp_conn.h"
#include "component/ca/ca.h"
#include "testing/netns.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/quic/quic.h"
#include "transport/tuic/common/congestion.h"

namespace zentra::transport::quic {
namespace {

namespace cc = common::congestion;
namespace net = common::net;
using LossClock = std::chrono::steady_clock;

constexpr std::string_view kLossAlpn = "quarn-loss";
// Brutal's configured rates: well below what one loopback connection
// carries here, and near it.
constexpr std::uint64_t kLossBrutalBps = 400'000'000 / 8;
constexpr std::uint64_t kLossBrutalHighBps = 2'000'000'000 / 8;
constexpr auto kLossWarmup = std::chrono::milliseconds(500);
constexpr auto kLossMeasure = std::chrono::seconds(3);

// The library's controller alone, Brutal at two rates, and the TUIC
// controllers by their names.
enum LossKind { kLossLibrary, kLossBrutal, kLossBrutalHigh, kLossCubic, kLossNewReno, kLossBbr, kLossBbrV1 };
constexpr const char* kLossNames[] = {"library_bbr", "brutal_400M", "brutal_2G", "cubic", "new_reno", "bbr",
                                      "bbr_zentra_v1"};

cc::CongestionControlPtr LossController(LossKind kind) {
  switch (kind) {
    case kLossLibrary: return nullptr;
    case kLossBrutal: return std::make_unique<hysteria::congestion::BrutalSender>(kLossBrutalBps);
    case kLossBrutalHigh: return std::make_unique<hysteria::congestion::BrutalSender>(kLossBrutalHighBps);
    default: return tuic::NewCongestionController(kLossNames[kind], 0);
  }
}

Config LossSettings() {
  Config c;
  c.congestion = CongestionAlgo::kBbr;
  c.initial_stream_receive_window = 8 << 20;
  c.max_stream_receive_window = 16 << 20;
  c.initial_connection_receive_window = 12 << 20;
  c.max_connection_receive_window = 32 << 20;
  return c;
}

// Holds the connection: its last handle closes it.
Task<void> LossSend(ConnectionPtr, StreamPtr s) {
  std::vector<std::byte> chunk(256 << 10, std::byte{0x5a});
  std::array<std::byte, 16> first;
  auto got = co_await s->Read(first);
  if (!got) co_return;
  for (;;) {
    auto w = co_await s->Write(chunk);
    if (!w) co_return;
  }
}

Task<void> LossServe(std::shared_ptr<Transport> t, LossKind kind) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await t->Accept();
    if (!c) co_return;
    if (auto ctl = LossController(kind)) (*c)->SetCongestionControl(std::move(ctl));
    auto s = co_await (*c)->AcceptStream();
    if (!s) continue;
    asio::co_spawn(ex, LossSend(*c, std::move(*s)), asio::detached);
  }
}

// Bytes a second received after the warm-up; 0 on failure.
Task<double> LossDownload(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  DialOptions o;
  o.remote = {"udp", "127.0.0.1", port};
  o.tls.insecure_skip_verify = true;
  o.tls.server_name = "localhost";
  o.tls.next_protos = {std::string(kLossAlpn)};
  o.config = LossSettings();
  auto pc = net::socket::UdpConn::Listen(ex, {"udp", "127.0.0.1", 0});
  if (!pc) co_return 0;
  auto c = co_await DialSingle(std::move(*pc), o);
  if (!c) {
    std::fprintf(stderr, "dial: %s\n", c.error().Text().c_str());
    co_return 0;
  }
  auto s = co_await (*c)->OpenStream();
  if (!s) co_return 0;
  const std::string go = "GO";
  auto sent = co_await (*s)->Write(std::as_bytes(std::span(go)));
  if (!sent) co_return 0;
  std::vector<std::byte> buf(256 << 10);
  const auto start = LossClock::now();
  const auto from = start + kLossWarmup, until = from + kLossMeasure;
  std::int64_t got = 0;
  for (;;) {
    auto n = co_await (*s)->Read(buf);
    const auto now = LossClock::now();
    if (!n || now >= until) break;
    if (now >= from) got += static_cast<std::int64_t>(*n);
  }
  (*c)->CloseWithError(0, "");
  co_return static_cast<double>(got) / std::chrono::duration<double>(kLossMeasure).count();
}

void BM_QuicLossGoodput(benchmark::State& state) {
  const auto kind = static_cast<LossKind>(state.range(0));
  const auto loss = state.range(1);
  if (geteuid() != 0) {
    state.SkipWithError("needs root (a network namespace)");
    return;
  }
  testing::Netns ns("zq-loss-" + std::to_string(getpid()));
  if (!ns.Ok()) {
    state.SkipWithError("cannot make a network namespace");
    return;
  }
  double rate = 0;
  for (auto _ : state) {
    ns.Run([&] {
      asio::io_context server_io;
      auto pem = component::ca::NewRandomTLSKeyPair("p256");
      auto tls = NewServerTLS(pem->certificate_pem, pem->private_key_pem, {std::string(kLossAlpn)}, "", "", nullptr);
      auto t = Transport::New(server_io.get_executor(),
                              std::move(*net::socket::UdpConn::Listen(server_io.get_executor(), {"udp", "127.0.0.1", 0})),
                              false);
      if (!tls || !t->Listen(*tls, LossSettings())) return;
      const auto port = t->LocalAddr().port;
      const std::string p = std::to_string(port), n = std::to_string(loss);
      ns.Exec("nft add table inet zqloss");
      // Dropped on arrival (a drop on the way out fails the sender's call),
      // one datagram at a time: loopback segments every batch first.
      ns.Exec("ip link set dev lo gso_max_segs 1");
      ns.Exec("nft add chain inet zqloss in '{ type filter hook input priority 0; }'");
      ns.Exec("nft add rule inet zqloss in udp sport " + p + " numgen random mod 100 '<' " + n + " drop");
      ns.Exec("nft add rule inet zqloss in udp dport " + p + " numgen random mod 100 '<' " + n + " drop");
      asio::co_spawn(server_io, LossServe(t, kind), asio::detached);
      std::thread server([&] { server_io.run(); });
      asio::io_context client_io;
      asio::co_spawn(client_io, LossDownload(port), [&](std::exception_ptr, double r) { rate = r; });
      client_io.run();
      asio::post(server_io, [&] {
        t->Close();
        server_io.stop();
      });
      server.join();
    });
  }
  if (rate <= 0) state.SkipWithError("the download failed");
  state.counters["Mbit/s"] = rate * 8 / 1e6;
  if (kind == kLossBrutal) state.counters["of_target"] = rate / static_cast<double>(kLossBrutalBps);
  if (kind == kLossBrutalHigh) state.counters["of_target"] = rate / static_cast<double>(kLossBrutalHighBps);
  state.SetLabel(std::string(kLossNames[kind]) + " loss " + std::to_string(loss) + "%");
}
BENCHMARK(BM_QuicLossGoodput)
    ->ArgsProduct({{kLossLibrary, kLossBrutal, kLossBrutalHigh, kLossCubic, kLossNewReno, kLossBbr, kLossBbrV1},
                   {0, 1, 5}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace zentra::transport::quic
