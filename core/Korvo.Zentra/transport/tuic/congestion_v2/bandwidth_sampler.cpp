/*
 * Estimates delivery rate by comparing each acked packet with a snapshot taken when it was sent.
 * Sending stores running totals and the last ack's times; the ack later yields a send rate and an
 * ack rate, and the lower one is the sample. A congestion event processes losses first, then acks,
 * and keeps the highest sample. The bytes it newly acked then go to the tracker, which measures
 * how far acks run ahead of the estimated bandwidth.
 */
#include "transport/tuic/congestion_v2/bandwidth_sampler.h"

#include <algorithm>

namespace zentra::transport::tuic::congestion_v2 {

namespace {
// bits/s × ns ÷ (8 × 10^9) = bytes; the product may exceed 64 bits.
std::int64_t SamplerBytesIn(Bandwidth bw, Duration d) {
  if (d <= 0) return 0;
  const unsigned __int128 p = static_cast<unsigned __int128>(bw) * static_cast<unsigned __int128>(d) / 8'000'000'000u;
  return p > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(p);
}
Bandwidth SamplerRate(ByteCount bytes, Duration d) {
  // The duration must be positive, which callers check first. 1280 bytes over 10 ms give 128000
  // B/s, or 1024000 bit/s.
  return static_cast<std::uint64_t>(bytes) * 1'000'000'000 / static_cast<std::uint64_t>(d) * 8;
}
}  // namespace

// ---- Ack-aggregation tracker.

void MaxAckHeightTracker::StartNewEpoch(Time t, ByteCount bytes, PacketNumber last_sent) {
  epoch_bytes_ = bytes;
  epoch_start_ = t;
  last_sent_before_epoch_ = last_sent;
  ++num_epochs_;
}

ByteCount MaxAckHeightTracker::Update(Bandwidth estimate, bool, RoundTripCount round, PacketNumber last_sent,
                                      PacketNumber, Time ack_time, ByteCount bytes_acked) {
  // The first ack only opens an epoch, as there is no elapsed time to measure against.
  if (epoch_start_ == 0) {
    StartNewEpoch(ack_time, bytes_acked, last_sent);
    return 0;
  }
  const Duration delta = ack_time - epoch_start_;
  const std::int64_t expected = SamplerBytesIn(estimate, delta);
  // Acks no longer outrun the estimate, so the burst is over. The check uses the bytes gathered
  // before this ack, which then becomes the start of the next epoch.
  if (epoch_bytes_ <= static_cast<std::int64_t>(static_cast<double>(expected) * threshold_)) {
    StartNewEpoch(ack_time, bytes_acked, last_sent);
    return 0;
  }
  epoch_bytes_ += bytes_acked;
  // The excess over what the estimate predicts: at 8 Mbit/s, 10 ms allow 10000 bytes, so an epoch
  // of 12800 bytes has 2800 extra.
  const ByteCount extra = epoch_bytes_ - expected;
  filter_.Update(ExtraAckedEvent{extra, epoch_bytes_, delta, 0}, round);
  return extra;
}

// ---- Sampler.

BandwidthSampler::BandwidthSampler(RoundTripCount max_height_window) : tracker_(max_height_window) {}

void BandwidthSampler::OnPacketSent(Time sent_time, PacketNumber number, ByteCount bytes, ByteCount bytes_in_flight,
                                    bool is_retransmittable) {
  last_sent_packet_ = number;
  // Packets that carry nothing to retransmit update only the last sent number and never become
  // samples.
  if (!is_retransmittable) return;
  total_bytes_sent_ += bytes;
  // Sending resumes on an empty pipe, so this packet serves as its own reference point. Otherwise
  // the idle time would be counted in the interval and drag the rate down.
  if (bytes_in_flight == 0) {
    last_acked_packet_ack_time_ = sent_time;
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
    last_acked_packet_sent_time_ = sent_time;
  }
  // The snapshot includes this packet in both the bytes sent and the bytes in flight.
  states_.Emplace(number, State{sent_time, bytes, total_bytes_sent_at_last_acked_packet_, last_acked_packet_sent_time_,
                                last_acked_packet_ack_time_,
                                SendTimeState{true, is_app_limited_, total_bytes_sent_, total_bytes_acked_,
                                              total_bytes_lost_, bytes_in_flight + bytes}});
}

BandwidthSampler::PacketSample BandwidthSampler::OnPacketAcked(Time ack_time, PacketNumber number) {
  last_acked_packet_ = number;
  const State* s = states_.Get(number);
  // An unknown or no longer tracked packet adds nothing to the totals and gives an invalid sample.
  if (s == nullptr) return {};
  total_bytes_acked_ += s->size;
  // Later packets will measure from this one. The current sample is unaffected, as it uses the
  // reference saved in its own state.
  total_bytes_sent_at_last_acked_packet_ = s->send_time_state.total_bytes_sent;
  last_acked_packet_sent_time_ = s->sent_time;
  last_acked_packet_ack_time_ = ack_time;
  // The app-limited phase lasts until a packet numbered after its end is acked, since earlier ones
  // were sent while data was short.
  if (is_app_limited_ && (end_of_app_limited_phase_ == common::congestion::kInvalidPacketNumber ||
                          end_of_app_limited_phase_ < number))
    is_app_limited_ = false;
  if (s->last_acked_packet_sent_time == 0) return {};
  Bandwidth send_rate = common::congestion::kInfiniteBandwidth;
  // Equal send times, as for the first packet after idle, give no interval. The send rate then
  // stays infinite and the ack rate decides.
  if (s->sent_time > s->last_acked_packet_sent_time)
    send_rate = SamplerRate(s->send_time_state.total_bytes_sent - s->total_bytes_sent_at_last_acked_packet,
                            s->sent_time - s->last_acked_packet_sent_time);
  // Acks without time between them can't give a rate; the totals above have been updated all the
  // same.
  if (ack_time - s->last_acked_packet_ack_time <= 0) return {};
  const Bandwidth ack_rate = SamplerRate(total_bytes_acked_ - s->send_time_state.total_bytes_acked,
                                         ack_time - s->last_acked_packet_ack_time);
  // The lower rate is used because compressed acks can inflate the ack rate, and a burst of sends
  // the send rate.
  PacketSample out{std::min(send_rate, ack_rate), ack_time - s->sent_time, send_rate, s->send_time_state};
  out.state_at_send.is_valid = true;
  return out;
}

SendTimeState BandwidthSampler::OnPacketLost(PacketNumber number, ByteCount bytes_lost) {
  total_bytes_lost_ += bytes_lost;
  if (const State* s = states_.Get(number)) {
    SendTimeState st = s->send_time_state;
    st.is_valid = true;
    return st;
  }
  return {};
}

CongestionEventSample BandwidthSampler::OnCongestionEvent(Time ack_time, std::span<const AckedPacketInfo> acked,
                                                          Bandwidth best, Bandwidth upper_bound,
                                                          std::span<const LostPacketInfo> lost, RoundTripCount round) {
  CongestionEventSample out;
  SendTimeState last_lost;
  for (const auto& l : lost) {
    const SendTimeState s = OnPacketLost(l.packet_number, l.bytes_lost);
    if (s.is_valid) last_lost = s;
  }
  if (acked.empty()) {
    out.last_packet_send_state = last_lost;
    return out;
  }
  SendTimeState last_acked;
  for (const auto& a : acked) {
    const PacketSample s = OnPacketAcked(ack_time, a.packet_number);
    if (!s.state_at_send.is_valid) continue;
    last_acked = s.state_at_send;
    // A zero RTT is no measurement and would otherwise hold the minimum at 0.
    if (s.rtt != 0) out.sample_rtt = std::min(out.sample_rtt, s.rtt);
    if (s.bandwidth > out.sample_max_bandwidth) {
      out.sample_max_bandwidth = s.bandwidth;
      // The flag follows the sample that set the maximum, so the caller can tell whether that rate
      // was held down by lack of data.
      out.sample_is_app_limited = s.state_at_send.is_app_limited;
    }
  }
  // Reports the state of the newest packet in the event. With both kinds present, the last entries
  // are compared, which relies on ascending order: lost 9 and acked 8 give the lost packet's
  // state.
  if (!last_lost.is_valid)
    out.last_packet_send_state = last_acked;
  else if (!last_acked.is_valid)
    out.last_packet_send_state = last_lost;
  else
    out.last_packet_send_state =
        lost.back().packet_number > acked.back().packet_number ? last_lost : last_acked;
  const bool is_new_max = out.sample_max_bandwidth > best;
  // The tracker gets the best rate including this event's sample, but no more than the caller's
  // upper bound.
  const Bandwidth estimate = std::min(upper_bound, std::max(best, out.sample_max_bandwidth));
  OnAckEventEnd(estimate, is_new_max, round);
  return out;
}

void BandwidthSampler::OnAckEventEnd(Bandwidth estimate, bool is_new_max, RoundTripCount round) {
  const ByteCount newly = total_bytes_acked_ - total_bytes_acked_after_last_ack_event_;
  // Acks that matched no tracked packet add no bytes, and must not touch the aggregation epoch.
  if (newly == 0) return;
  total_bytes_acked_after_last_ack_event_ = total_bytes_acked_;
  tracker_.Update(estimate, is_new_max, round, last_sent_packet_, last_acked_packet_, last_acked_packet_ack_time_,
                  newly);
}

}  // namespace zentra::transport::tuic::congestion_v2
