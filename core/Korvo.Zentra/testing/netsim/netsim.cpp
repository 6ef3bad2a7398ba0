/*
 * Plays a congestion controller against a modelled link by taking timed events from a queue and
 * setting the manual clock to each one's time, so no real time is waited for. Run builds a
 * Simulation for one call of Go, which tries to send at the start and again after each handled
 * event. SendOne works out when a packet leaves the link and schedules its arrival, OnArrive and
 * FlushAcks return acknowledgements, and OnAck and OnPto settle packets with the controller. A
 * packet stays in sent_ and counts in in_flight_ until it is acknowledged or declared lost, so the
 * two must change together.
 */
#include "testing/netsim/netsim.h"

#include <algorithm>
#include <deque>
#include <map>
#include <queue>
#include <random>
#include <set>

namespace zentra::testing::netsim {

namespace {

using common::congestion::AckedPacketInfo;
using common::congestion::LostPacketInfo;

// Serves as the receiver's acknowledgement timer, as the delay reported with an RTT sample, and,
// 25 times over, as a term of the probe time-out.
constexpr Duration kSimAckDelay = common::congestion::kMillisecond;
constexpr Duration kSimGranularity = common::congestion::kMillisecond;

enum class EventKind { kArrive, kAck, kAckTimer, kWake, kPto };

// Ordered by time, then by push order, so events due at the same instant run in the order they
// were scheduled and a run can be repeated exactly. With std::greater the priority queue yields
// the earliest event first.
struct SimEvent {
  Time at;
  std::uint64_t seq;
  EventKind kind;
  PacketNumber pn = 0;
  std::vector<PacketNumber> acks;
  bool operator>(const SimEvent& o) const { return at != o.at ? at > o.at : seq > o.seq; }
};

struct SimSent {
  Time sent_time;
  ByteCount size;
};

// Good for one call of Go, since counters and queues are never reset. It holds references to the
// controller, clock, link and observer, which must outlive it.
class Simulation {
 public:
  Simulation(CongestionControl& cc, ManualClock& clock, const Link& link,
             const std::function<void(const Snapshot&)>& observe)
      : cc_(cc), clock_(clock), link_(link), observe_(observe), rng_(link.seed),
        drop_(link.drop.begin(), link.drop.end()) {
    cc_.SetRTTStatsProvider(&rtt_);
  }

  Result Go() {
    start_ = clock_.Now();
    end_ = start_ + link_.duration;
    // Schedules the first events; with an empty queue the loop below would end at once.
    TrySend();
    // Bounds the run at 50 million events, should the events keep rescheduling themselves without
    // reaching the end time.
    std::uint64_t guard = 0;
    while (!events_.empty() && guard++ < 50'000'000) {
      SimEvent e = events_.top();
      events_.pop();
      // An event due exactly at the end still runs; a later one is discarded without moving the
      // clock.
      if (e.at > end_) break;
      if (e.at > clock_.Now()) clock_.Set(e.at);
      switch (e.kind) {
        case EventKind::kArrive: OnArrive(e.pn); break;
        case EventKind::kAck: OnAck(e.acks); break;
        case EventKind::kAckTimer: FlushAcks(); break;
        // Only clears the flag; the TrySend after the switch does the sending.
        case EventKind::kWake: wake_armed_ = false; break;
        case EventKind::kPto: OnPto(e.seq); break;
      }
      TrySend();
      if (link_.total_bytes > 0 && delivered_ >= link_.total_bytes && result_.finished_at == 0) {
        result_.finished_at = clock_.Now();
        break;
      }
    }
    const Time stop = result_.finished_at ? result_.finished_at : end_;
    result_.duration = stop - start_;
    result_.delivered = delivered_;
    // Times are in nanoseconds, hence the 1e9: 1,252,000 bytes in 0.1 s give 100.16 Mbit/s.
    result_.goodput_bps = result_.duration > 0
                              ? static_cast<double>(delivered_) * 8 * 1e9 / static_cast<double>(result_.duration)
                              : 0;
    result_.mean_queue = queue_samples_ ? queue_sum_ / static_cast<double>(queue_samples_) : 0;
    result_.mean_queue_late = late_samples_ ? late_sum_ / static_cast<double>(late_samples_) : 0;
    return result_;
  }

 private:
  void Push(Time at, EventKind kind, PacketNumber pn = 0, std::vector<PacketNumber> acks = {}) {
    events_.push(SimEvent{at, seq_++, kind, pn, std::move(acks)});
  }

  // No list of queued packets is kept: the backlog follows from how long the link stays busy. If
  // it is free again in 1 ms at 100 Mbit/s, 12,500 bytes are waiting.
  ByteCount QueueAt(Time t) const {
    // Bytes still waiting before the bottleneck at `t`.
    if (link_free_ <= t) return 0;
    const double secs = static_cast<double>(link_free_ - t) / 1e9;
    return static_cast<ByteCount>(secs * static_cast<double>(link_.rate_bps) / 8);
  }

  void TrySend() {
    const Time now = clock_.Now();
    for (int burst = 0; burst < 10000; ++burst) {
      if (link_.total_bytes > 0 && sent_bytes_ >= link_.total_bytes) return;
      // No wake-up is needed when the window is full, because a later acknowledgement or probe
      // time-out leads back here.
      if (!cc_.CanSend(in_flight_)) return;
      if (!cc_.HasPacingBudget(now)) {
        Time next = cc_.TimeUntilSend(in_flight_);
        // A wake-up at the current instant could repeat forever without time advancing, so it is
        // put at least 1000 ns ahead.
        if (next <= now) next = now + 1000;
        if (!wake_armed_ || next < wake_at_) {
          wake_armed_ = true;
          wake_at_ = next;
          Push(next, EventKind::kWake);
        }
        return;
      }
      SendOne(now);
    }
  }

  void SendOne(Time now) {
    const PacketNumber pn = next_pn_++;
    const ByteCount size = link_.packet_size;
    // The controller gets the bytes in flight before this packet is added.
    cc_.OnPacketSent(now, in_flight_, pn, size, true);
    in_flight_ += size;
    sent_bytes_ += size;
    sent_[pn] = SimSent{now, size};
    ++result_.sent;
    ArmPto();
    // The bottleneck: drop-tail queue, then serialisation, then random loss.
    const ByteCount q = QueueAt(now);
    result_.max_queue = std::max(result_.max_queue, q);
    queue_sum_ += static_cast<double>(q);
    ++queue_samples_;
    if (now - start_ > link_.duration / 2) {
      late_sum_ += static_cast<double>(q);
      ++late_samples_;
    }
    // A packet that finds the queue full takes no link time, but stays in sent_ and in_flight_:
    // the sender learns of it only through loss detection.
    if (q + size > link_.queue_bytes) {
      ++result_.dropped;
      return;
    }
    // 1252 bytes at 100 Mbit/s take 100,160 ns. An idle link starts on the packet now, a busy one
    // when its backlog is done.
    const Duration tx = static_cast<Duration>(static_cast<double>(size) * 8 * 1e9 / static_cast<double>(link_.rate_bps));
    link_free_ = std::max(link_free_, now) + tx;
    // These losses come after link_free_ has moved, so the packets still use up bottleneck time.
    // They count in `lost` once detected, not in `dropped`.
    if (drop_.contains(pn)) return;
    if (link_.loss_rate > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < link_.loss_rate) return;
    Push(link_free_ + link_.one_way_delay, EventKind::kArrive, pn);
  }

  void OnArrive(PacketNumber pn) {
    pending_acks_.push_back(pn);
    if (static_cast<int>(pending_acks_.size()) >= link_.ack_every) {
      FlushAcks();
    } else if (!ack_timer_armed_) {
      ack_timer_armed_ = true;
      Push(clock_.Now() + kSimAckDelay, EventKind::kAckTimer);
    }
  }

  void FlushAcks() {
    // A timer already queued is not withdrawn when the packet count triggers the flush first, so
    // it may find nothing pending here.
    ack_timer_armed_ = false;
    if (pending_acks_.empty()) return;
    Push(clock_.Now() + link_.one_way_delay, EventKind::kAck, 0, std::move(pending_acks_));
    pending_acks_.clear();
  }

  void OnAck(const std::vector<PacketNumber>& pns) {
    const Time now = clock_.Now();
    std::vector<AckedPacketInfo> acked;
    PacketNumber largest = -1;
    Time largest_sent = 0;
    for (PacketNumber pn : pns) {
      auto it = sent_.find(pn);
      if (it == sent_.end()) continue;  // already declared lost
      acked.push_back({pn, it->second.size, now});
      if (pn > largest) {
        largest = pn;
        largest_sent = it->second.sent_time;
      }
    }
    if (acked.empty()) return;
    std::sort(acked.begin(), acked.end(),
              [](const AckedPacketInfo& a, const AckedPacketInfo& b) { return a.packet_number < b.packet_number; });
    // Only an acknowledgement that raises the largest number gives an RTT sample. A lone packet
    // with ack_every above 1 was flushed by the timer, so its 1 ms wait is passed along.
    if (largest > largest_acked_) {
      largest_acked_ = largest;
      rtt_.Update(now - largest_sent, pns.size() < 2 && link_.ack_every > 1 ? kSimAckDelay : 0);
    }
    // Taken before any packet is removed; all the controller calls below report this same value.
    const ByteCount prior = in_flight_;
    cc_.MaybeExitSlowStart();
    // Losses: three packets below the largest acknowledged, or older than 9/8 RTT.
    std::vector<LostPacketInfo> lost;
    const Duration rtt = std::max(rtt_.LatestRTT(), rtt_.SmoothedRTT());
    const Duration loss_delay = std::max<Duration>(rtt * 9 / 8, kSimGranularity);
    // Packets acknowledged just now are still in sent_, so the sorted `acked` is searched to spare
    // them. With 10 the largest acknowledged, 7 and below are lost at once; 8 and 9 only when
    // older than the delay, 45 ms for a 40 ms RTT.
    for (auto it = sent_.begin(); it != sent_.end() && it->first < largest_acked_;) {
      const bool acked_now = std::binary_search(
          acked.begin(), acked.end(), AckedPacketInfo{it->first, 0, 0},
          [](const AckedPacketInfo& a, const AckedPacketInfo& b) { return a.packet_number < b.packet_number; });
      if (!acked_now && (largest_acked_ - it->first >= 3 || now - it->second.sent_time > loss_delay)) {
        lost.push_back({it->first, it->second.size});
        it = sent_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& l : lost) {
      cc_.OnCongestionEvent(l.packet_number, l.bytes_lost, prior);
      in_flight_ -= l.bytes_lost;
      ++result_.lost;
    }
    for (const auto& a : acked) {
      cc_.OnPacketAcked(a.packet_number, a.bytes_acked, prior, now);
      sent_.erase(a.packet_number);
      in_flight_ -= a.bytes_acked;
      delivered_ += a.bytes_acked;
    }
    cc_.OnCongestionEventEx(prior, now, acked, lost);
    ArmPto();
    if (observe_) observe_(Snapshot{now, in_flight_, cc_.GetCongestionWindow(), QueueAt(now), delivered_});
  }

  // Restarts the timer on each send and acknowledgement. With a smoothed RTT of 40 ms and a
  // deviation of 5 ms, one time-out is 40 + 20 + 25 = 85 ms and the event comes after 170 ms.
  void ArmPto() {
    if (sent_.empty()) return;
    const Duration srtt = rtt_.SmoothedRTT() ? rtt_.SmoothedRTT() : 100 * common::congestion::kMillisecond;
    const Duration pto = srtt + std::max<Duration>(4 * rtt_.MeanDeviation(), kSimGranularity) + 25 * kSimAckDelay;
    // Must precede Push, which gives the event this very number; OnPto ignores timers carrying an
    // older one.
    pto_seq_ = seq_;
    Push(clock_.Now() + 2 * pto, EventKind::kPto);
  }

  void OnPto(std::uint64_t seq) {
    if (seq != pto_seq_ || sent_.empty()) return;
    // Nothing acknowledged for two probe time-outs: everything out is lost.
    std::vector<LostPacketInfo> lost;
    for (auto& [pn, s] : sent_) lost.push_back({pn, s.size});
    sent_.clear();
    const ByteCount prior = in_flight_;
    for (const auto& l : lost) {
      cc_.OnCongestionEvent(l.packet_number, l.bytes_lost, prior);
      ++result_.lost;
    }
    // With the flight empty, the TrySend that follows in Go can start again and arm a new timer.
    in_flight_ = 0;
    cc_.OnCongestionEventEx(prior, clock_.Now(), {}, lost);
  }

  CongestionControl& cc_;
  ManualClock& clock_;
  const Link& link_;
  const std::function<void(const Snapshot&)>& observe_;
  std::mt19937_64 rng_;
  std::set<PacketNumber> drop_;
  RTTStats rtt_;
  std::priority_queue<SimEvent, std::vector<SimEvent>, std::greater<>> events_;
  std::uint64_t seq_ = 0, pto_seq_ = 0;
  // Must stay ordered by packet number: the loss scan in OnAck stops at the first one not below
  // largest_acked_.
  std::map<PacketNumber, SimSent> sent_;
  std::vector<PacketNumber> pending_acks_;
  bool ack_timer_armed_ = false, wake_armed_ = false;
  Time wake_at_ = 0;
  // Packet numbers start at 0, so -1 means that nothing has been acknowledged.
  PacketNumber next_pn_ = 0, largest_acked_ = -1;
  ByteCount in_flight_ = 0, sent_bytes_ = 0, delivered_ = 0;
  Time start_ = 0, end_ = 0, link_free_ = 0;
  double queue_sum_ = 0, late_sum_ = 0;
  std::uint64_t queue_samples_ = 0, late_samples_ = 0;
  Result result_;
};

}  // namespace

// Each call starts with fresh link and RTT state, but the controller and clock are the caller's:
// the clock is left at the last handled event.
Result Run(CongestionControl& cc, ManualClock& clock, const Link& link,
           const std::function<void(const Snapshot&)>& observe) {
  return Simulation(cc, clock, link, observe).Go();
}

}  // namespace zentra::testing::netsim
