// Cost of one send-and-acknowledge step per controller, and the goodput each
// controller reaches on a simulated 100 Mbit/s, 40 ms path at 0, 1 and 5 % loss.
#include "testing/netsim/netsim.h"

#include "transport/hysteria/congestion/brutal.h"
#include "transport/tuic/congestion/bbr_sender.h"
#include "transport/tuic/congestion/cubic.h"
#include "transport/tuic/congestion_v2/bbr_sender.h"

#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <string>

namespace zentra::testing::netsim {
namespace {

using common::congestion::AckedPacketInfo;
using common::congestion::ByteCount;
using common::congestion::CongestionControl;
using common::congestion::kMillisecond;
using common::congestion::kSecond;
using common::congestion::LostPacketInfo;
using common::congestion::ManualClock;
using common::congestion::PacketNumber;
using common::congestion::RTTStats;

// Equal to Link's default packet_size, so the controllers are built for the packet size the
// simulation sends.
constexpr ByteCount kPacket = 1252;

// The values double as benchmark arguments: both benchmarks cast range(0) back to a Kind.
// DenseRange walks from kBrutal to kBbr2, so a kind placed after kBbr2 would be left out of the
// step benchmark.
enum Kind { kBrutal, kCubic, kReno, kBbr1, kBbr2 };

std::unique_ptr<CongestionControl> Make(Kind kind, ManualClock* clock) {
  switch (kind) {
    case kBrutal:
      // 10,000,000 bytes per second times 8 gives the 80 Mbit/s stated for the goodput runs.
      return std::make_unique<transport::hysteria::congestion::BrutalSender>(10'000'000);
    case kCubic:
    // Cubic and Reno share one sender class and differ only in the flag. The packet multiples come
    // to 32 * 1252 = 40,064 and 20000 * 1252 = 25,040,000 bytes.
    case kReno:
      return std::make_unique<transport::tuic::congestion::CubicSender>(clock, kind == kReno, kPacket, 32 * kPacket,
                                                                         20000 * kPacket);
    case kBbr1:
      return std::make_unique<transport::tuic::congestion::BbrSender>(clock, kPacket, 32 * kPacket, 20000 * kPacket);
    case kBbr2:
      return std::make_unique<transport::tuic::congestion_v2::BbrSender>(clock, kPacket, 32 * kPacket,
                                                                          20000 * kPacket);
  }
  // Reached only by a value outside the enum; both benchmarks use the result without a null check.
  return nullptr;
}

const char* Name(Kind kind) {
  switch (kind) {
    case kBrutal: return "brutal";
    case kCubic: return "cubic";
    case kReno: return "new_reno";
    case kBbr1: return "bbr1";
    case kBbr2: return "bbr2";
  }
  return "";
}

// Steady state: 200 packets in flight, every step sends one and acknowledges the oldest;
// one in a hundred is reported lost instead.
void BM_SendAckStep(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  ManualClock clock(1000 * kSecond);
  RTTStats rtt;
  rtt.Set(40 * kMillisecond, 40 * kMillisecond, 40 * kMillisecond);
  auto cc = Make(kind, &clock);
  cc->SetRTTStatsProvider(&rtt);
  std::deque<PacketNumber> flight;
  PacketNumber next = 1;
  ByteCount in_flight = 0;
  // Fills the flight before timing starts: packets 1 to 200, or 250,400 bytes, which leaves `next`
  // at 201.
  for (; next <= 200; ++next) {
    cc->OnPacketSent(clock.Now(), in_flight, next, kPacket, true);
    flight.push_back(next);
    in_flight += kPacket;
  }
  for (auto _ : state) {
    // One 1252-byte packet every 100 microseconds is a send rate of about 100 Mbit/s.
    clock.Advance(100 * kMillisecond / 1000);
    cc->OnPacketSent(clock.Now(), in_flight, next, kPacket, true);
    flight.push_back(next++);
    in_flight += kPacket;
    const PacketNumber pn = flight.front();
    flight.pop_front();
    // Still counts the packet just sent, so it is 201 * 1252 = 251,652 bytes at every step; the
    // flight returns to 250,400 at the end of the step.
    const ByteCount prior = in_flight;
    cc->MaybeExitSlowStart();
    // Packets 100, 200, 300 and so on take the loss path. On both paths the per-packet call
    // precedes the batch call and both get the same `prior`, the order Simulation::OnAck keeps
    // too.
    if (pn % 100 == 0) {
      const LostPacketInfo lost{pn, kPacket};
      cc->OnCongestionEvent(pn, kPacket, prior);
      cc->OnCongestionEventEx(prior, clock.Now(), {}, {&lost, 1});
    } else {
      const AckedPacketInfo acked{pn, kPacket, clock.Now()};
      cc->OnPacketAcked(pn, kPacket, prior, clock.Now());
      cc->OnCongestionEventEx(prior, clock.Now(), {&acked, 1}, {});
    }
    in_flight -= kPacket;
    // The answers do not steer the loop. DoNotOptimize keeps the compiler from discarding them, so
    // the cost of asking stays in the measured step.
    benchmark::DoNotOptimize(cc->CanSend(in_flight));
    benchmark::DoNotOptimize(cc->TimeUntilSend(in_flight));
  }
  state.SetLabel(Name(kind));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendAckStep)->DenseRange(kBrutal, kBbr2);

// Goodput in simulated time (Mbit/s counter); Brutal is set to 80 Mbit/s.
void BM_SimGoodput(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const double loss = static_cast<double>(state.range(1)) / 100;
  // Declared outside the loop because the counters are filled from it after the last run.
  Result r;
  for (auto _ : state) {
    // A new clock and controller for each run, since both carry state forward.
    ManualClock clock(1000 * kSecond);
    auto cc = Make(kind, &clock);
    Link link;
    link.rate_bps = 100'000'000;
    link.one_way_delay = 20 * kMillisecond;
    link.loss_rate = loss;
    link.duration = 20 * kSecond;
    r = Run(*cc, clock, link);
  }
  state.SetLabel(std::string(Name(kind)) + " loss " + std::to_string(state.range(1)) + "%");
  state.counters["goodput_mbps"] = r.goodput_bps / 1e6;
  state.counters["mean_queue_kb"] = r.mean_queue_late / 1024;
  state.counters["lost"] = static_cast<double>(r.lost);
  state.counters["dropped"] = static_cast<double>(r.dropped);
  state.counters["sent"] = static_cast<double>(r.sent);
}
// Five controllers at three loss rates make 15 runs. The link's seed is fixed, so a second
// iteration would draw from the same random sequence.
BENCHMARK(BM_SimGoodput)
    ->ArgsProduct({{kBrutal, kCubic, kReno, kBbr1, kBbr2}, {0, 1, 5}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zentra::testing::netsim
