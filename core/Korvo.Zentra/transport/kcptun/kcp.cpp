/*
 * Cuts a byte stream into numbered segments and puts received ones back in order. Outgoing bytes
 * pass from `Send` into `snd_queue_`; `Flush` numbers them into `snd_buf_` as the window allows,
 * and they stay there until `Input` sees them acknowledged. Incoming data passes from `Input` into
 * `rcv_buf_`, which is sorted and may have gaps, then through `MoveReady` into `rcv_queue_`, where
 * `Recv` reads it. Timing rests on `current_`, so `SetNow` or `Update` must run before `Input` and
 * `Flush`. Nothing here locks, so calls on one object must not overlap.
 */
#include "transport/kcptun/kcp.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace zentra::transport::kcptun {
namespace {

// The four values are contiguous, which lets `Input` reject unknown commands with one range check.
constexpr std::uint8_t kCmdPush = 81, kCmdAck = 82, kCmdWask = 83, kCmdWins = 84;
// Bits of `probe_`: they gather between flushes and are sent and cleared by a full `Flush`.
constexpr std::uint32_t kAskSend = 1, kAskTell = 2;
constexpr std::int32_t kRtoNoDelay = 30, kRtoMin = 100, kRtoMax = 60000;
constexpr std::uint32_t kProbeInit = 7000, kProbeLimit = 120000;
constexpr std::uint32_t kThreshMin = 2, kDeadLink = 20;

// Signed distance on a 32-bit circle, so order survives wraparound: later 2 and earlier 0xffffffff
// give 3. It holds only while the two are less than 2^31 apart; a plain `<` on sequence numbers or
// times would fail at the wrap.
std::int32_t Diff(std::uint32_t later, std::uint32_t earlier) { return static_cast<std::int32_t>(later - earlier); }

std::uint32_t KcpLe32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
void KcpPut32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

Kcp::Kcp(std::uint32_t conv, Output output) : conv_(conv), output_(std::move(output)) {}

// A negative argument leaves its setting alone. Only `nc == 1` turns the congestion window off.
// The new minimum timeout takes effect at the next round-trip sample, because `rx_rto_` is not
// recomputed here.
void Kcp::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) {
    nodelay_ = static_cast<std::uint32_t>(nodelay);
    rx_minrto_ = nodelay != 0 ? kRtoNoDelay : kRtoMin;
  }
  if (interval >= 0) interval_ = static_cast<std::uint32_t>(std::clamp(interval, 10, 5000));
  if (resend >= 0) fastresend_ = static_cast<std::uint32_t>(resend);
  if (nc >= 0) nocwnd_ = nc == 1;
}

void Kcp::SetWndSize(int snd, int rcv) {
  if (snd > 0) snd_wnd_ = static_cast<std::uint32_t>(snd);
  // The receive window must hold a whole message of the peer.
  if (rcv > 0) rcv_wnd_ = std::max<std::uint32_t>(static_cast<std::uint32_t>(rcv), 128);
}

// The payload size is what remains after the reserved bytes and the 24-byte header: 200 with 8
// reserved leaves 168. The check keeps it at 1 or more. Set this before `Send`, since segments
// already queued keep the size they were cut to.
bool Kcp::SetMtu(int mtu, int reserved) {
  if (mtu < 50 || reserved < 0 || reserved >= mtu - static_cast<int>(kKcpOverhead)) return false;
  mtu_ = static_cast<std::uint32_t>(mtu);
  reserved_ = static_cast<std::uint32_t>(reserved);
  mss_ = mtu_ - reserved_ - static_cast<std::uint32_t>(kKcpOverhead);
  return true;
}

// Only `snd_queue_` is topped up. Segments in `snd_buf_` have a number and may have been sent, so
// their content must not change. Empty input queues nothing.
void Kcp::Send(std::span<const std::uint8_t> data) {
  if (!snd_queue_.empty()) {
    auto& last = snd_queue_.back().data;
    if (last.size() < mss_) {
      const std::size_t take = std::min<std::size_t>(mss_ - last.size(), data.size());
      last.insert(last.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
      data = data.subspan(take);
    }
  }
  while (!data.empty()) {
    const std::size_t take = std::min<std::size_t>(mss_, data.size());
    Segment s;
    s.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    snd_queue_.push_back(std::move(s));
    data = data.subspan(take);
  }
}

std::size_t Kcp::Recv(std::span<std::uint8_t> into) {
  // Must be read before the loop drains the queue, or the reopening of the window would go
  // unnoticed.
  const bool was_full = rcv_queue_.size() >= rcv_wnd_;
  std::size_t n = 0;
  while (n < into.size() && !rcv_queue_.empty()) {
    auto& front = rcv_queue_.front();
    const std::size_t take = std::min(into.size() - n, front.data.size() - rcv_head_off_);
    // An empty segment has no buffer at all: memcpy must not see its null.
    if (take != 0) std::memcpy(into.data() + n, front.data.data() + rcv_head_off_, take);
    n += take;
    rcv_head_off_ += take;
    if (rcv_head_off_ == front.data.size()) {
      rcv_queue_.pop_front();
      rcv_head_off_ = 0;
    }
  }
  // Subtract before `MoveReady`, which adds the bytes of newly moved segments. These are not
  // copied in this call, so `Readable()` can be above zero after a short read.
  readable_ -= n;
  MoveReady();
  // The window opened again: tell the peer without waiting for its probe.
  if (was_full && rcv_queue_.size() < rcv_wnd_) probe_ |= kAskTell;
  return n;
}

// Moves the unbroken run at the front: with `rcv_nxt_` 5 and segments 5, 6 and 8 buffered, 5 and 6
// move and `rcv_nxt_` becomes 7. `rcv_nxt_` advances only here, so a segment held back by a full
// queue is not yet covered by the cumulative acknowledgement.
void Kcp::MoveReady() {
  while (!rcv_buf_.empty() && rcv_buf_.front().sn == rcv_nxt_ && rcv_queue_.size() < rcv_wnd_) {
    // The size is taken before the move, which leaves the segment without its data.
    readable_ += rcv_buf_.front().data.size();
    rcv_queue_.push_back(std::move(rcv_buf_.front()));
    rcv_buf_.pop_front();
    ++rcv_nxt_;
  }
}

// Smooths the round trip and derives the resend timeout. With interval 100, a first sample of 100
// gives srtt 100, rttval 50 and rto 300; a second of 180 gives rttval 57, srtt 110 and rto 338.
void Kcp::UpdateAck(std::int32_t rtt) {
  // The sample comes from the peer's echoed timestamp, so it can be anything:
  // the estimate is kept in wide arithmetic and brought back within bounds.
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  std::int64_t srtt = rx_srtt_, rttval = rx_rttval_;
  if (srtt == 0) {
    srtt = rtt;
    rttval = rtt / 2;
  } else {
    const std::int64_t delta = std::abs(std::int64_t{rtt} - srtt);
    rttval = (3 * rttval + delta) / 4;
    // Kept at 1 or more because 0 means that there is no sample yet.
    srtt = std::max<std::int64_t>((7 * srtt + rtt) / 8, 1);
  }
  rx_srtt_ = static_cast<std::int32_t>(std::min(srtt, kMax));
  rx_rttval_ = static_cast<std::int32_t>(std::min(rttval, kMax));
  const std::int64_t rto = srtt + std::max<std::int64_t>(interval_, 4 * rttval);
  rx_rto_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(rto, rx_minrto_, kRtoMax));
}

void Kcp::ShrinkBuf() { snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().sn; }

// Selective acknowledgement: removes just this segment, leaving older ones waiting. Numbers
// outside the range in flight are ignored. `snd_buf_` is in ascending order, so the scan can stop
// once it has passed `sn`.
void Kcp::ParseAck(std::uint32_t sn) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto it = snd_buf_.begin(); it != snd_buf_.end(); ++it) {
    if (it->sn == sn) {
      snd_buf_.erase(it);
      return;
    }
    if (Diff(sn, it->sn) < 0) return;
  }
}

void Kcp::ParseUna(std::uint32_t una) {
  while (!snd_buf_.empty() && Diff(una, snd_buf_.front().sn) > 0) snd_buf_.pop_front();
}

// Counts for each older segment how often a later one was acknowledged first; `Flush` resends
// early once the count reaches the limit. A segment whose last sending is newer than the echoed
// `ts` is not counted, as its copy may still be on the way.
void Kcp::ParseFastack(std::uint32_t sn, std::uint32_t ts) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto& s : snd_buf_) {
    if (Diff(sn, s.sn) < 0) break;
    if (sn != s.sn && Diff(s.ts, ts) <= 0) ++s.fastack;
  }
}

// Accepts only numbers from `rcv_nxt_` up to the window's end, and searches from the back, so data
// arriving in order finds its place at once.
void Kcp::ParseData(std::uint32_t sn, std::uint32_t frg, std::uint32_t ts, std::span<const std::uint8_t> data) {
  if (Diff(sn, rcv_nxt_ + rcv_wnd_) >= 0 || Diff(sn, rcv_nxt_) < 0) return;
  auto it = rcv_buf_.end();
  while (it != rcv_buf_.begin()) {
    auto prev = std::prev(it);
    if (prev->sn == sn) return;  // a duplicate
    if (Diff(sn, prev->sn) > 0) break;
    it = prev;
  }
  Segment s;
  s.sn = sn;
  s.frg = frg;
  s.ts = ts;
  s.data.assign(data.begin(), data.end());
  rcv_buf_.insert(it, std::move(s));
  MoveReady();
}

bool Kcp::Input(std::span<const std::uint8_t> data, bool ack_nodelay) {
  if (data.size() < kKcpOverhead) return false;
  const std::uint32_t prev_una = snd_una_;
  std::uint32_t maxack = 0, latest_ts = 0;
  bool has_ack = false, ok = true, pushed = false;
  while (data.size() >= kKcpOverhead) {
    const std::uint8_t* p = data.data();
    const std::uint32_t conv = KcpLe32(p);
    const std::uint8_t cmd = p[4];
    const std::uint32_t frg = p[5];
    const std::uint32_t wnd = static_cast<std::uint32_t>(p[6] | p[7] << 8);
    const std::uint32_t ts = KcpLe32(p + 8), sn = KcpLe32(p + 12), una = KcpLe32(p + 16), len = KcpLe32(p + 20);
    // The loop condition guarantees a whole header, so the subtraction cannot wrap. A bad segment
    // ends the parse, but the effects of those before it stay.
    if (conv != conv_ || len > data.size() - kKcpOverhead || cmd < kCmdPush || cmd > kCmdWins) {
      ok = false;
      break;
    }
    const auto body = data.subspan(kKcpOverhead, len);
    data = data.subspan(kKcpOverhead + len);
    rmt_wnd_ = wnd;
    ParseUna(una);
    ShrinkBuf();
    switch (cmd) {
      case kCmdAck:
        // A timestamp ahead of our clock would give a negative round trip, so it is not used as a
        // sample.
        if (Diff(current_, ts) >= 0) UpdateAck(Diff(current_, ts));
        ParseAck(sn);
        ShrinkBuf();
        if (!has_ack || Diff(sn, maxack) > 0) {
          has_ack = true;
          maxack = sn;
          latest_ts = ts;
        }
        break;
      case kCmdPush:
        // A segment received before is acknowledged again, as the first acknowledgement may have
        // been lost. One beyond the window is not, so the peer will resend it.
        if (Diff(sn, rcv_nxt_ + rcv_wnd_) < 0) {
          acklist_.emplace_back(sn, ts);
          pushed = true;
          if (Diff(sn, rcv_nxt_) >= 0) ParseData(sn, frg, ts, body);
        }
        break;
      case kCmdWask: probe_ |= kAskTell; break;
      default: break;
    }
  }
  if (has_ack) ParseFastack(maxack, latest_ts);
  // The window grows at most once per call, and only if the oldest unacknowledged number advanced.
  if (Diff(snd_una_, prev_una) > 0 && cwnd_ < rmt_wnd_) {
    const std::uint32_t mss = mss_;
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += mss;
    } else {
      // Past the threshold, growth is gradual: with mss 1376 and `incr_` 2752, one step adds 688 +
      // 86, giving 3526, still short of the 4128 needed to raise a window of 2.
      if (incr_ < mss) incr_ = mss;
      incr_ += (mss * mss) / incr_ + mss / 16;
      if ((cwnd_ + 1) * mss <= incr_) cwnd_ = (incr_ + mss - 1) / (mss > 0 ? mss : 1);
    }
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = rmt_wnd_ * mss;
    }
  }
  if (ack_nodelay && pushed) Flush(true);
  return ok;
}

std::uint16_t Kcp::WndUnused() const {
  if (rcv_queue_.size() < rcv_wnd_) return static_cast<std::uint16_t>(std::min<std::size_t>(rcv_wnd_ - rcv_queue_.size(), 0xffff));
  return 0;
}

// A buffer holding only the reserved bytes is not sent, so calling this with nothing pending is
// harmless.
void Kcp::Emit() {
  if (buffer_.size() > reserved_) output_(buffer_);
  buffer_.resize(reserved_);
}

void Kcp::Append(std::uint8_t cmd, std::uint32_t frg, std::uint32_t ts, std::uint32_t sn,
                 std::span<const std::uint8_t> data) {
  // Sends the datagram so far when this segment would overflow it. `p` below is taken after the
  // resize, which may move the buffer.
  if (buffer_.size() + kKcpOverhead + data.size() > mtu_) Emit();
  const std::size_t at = buffer_.size();
  buffer_.resize(at + kKcpOverhead + data.size());
  std::uint8_t* p = buffer_.data() + at;
  KcpPut32(p, conv_);
  p[4] = cmd;
  p[5] = static_cast<std::uint8_t>(frg);
  const std::uint16_t wnd = WndUnused();
  p[6] = static_cast<std::uint8_t>(wnd);
  p[7] = static_cast<std::uint8_t>(wnd >> 8);
  KcpPut32(p + 8, ts);
  KcpPut32(p + 12, sn);
  KcpPut32(p + 16, rcv_nxt_);
  KcpPut32(p + 20, static_cast<std::uint32_t>(data.size()));
  if (!data.empty()) std::memcpy(p + kKcpOverhead, data.data(), data.size());
}

// The order matters: acknowledgements go first, then probes, then data, packed into shared
// datagrams. With `ack_only`, pending probe bits stay set for the next full flush.
void Kcp::Flush(bool ack_only) {
  buffer_.resize(reserved_);
  for (const auto& [sn, ts] : acklist_) Append(kCmdAck, 0, ts, sn, {});
  acklist_.clear();
  if (ack_only) {
    Emit();
    return;
  }
  if (rmt_wnd_ == 0) {
    if (probe_wait_ == 0) {
      probe_wait_ = kProbeInit;
      ts_probe_ = current_ + probe_wait_;
    } else if (Diff(current_, ts_probe_) >= 0) {
      // The wait grows by half each time: 7000, 10500, 15750 and so on up to 120000 ms.
      probe_wait_ = std::min(std::max(probe_wait_, kProbeInit) + probe_wait_ / 2, kProbeLimit);
      ts_probe_ = current_ + probe_wait_;
      probe_ |= kAskSend;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  if (probe_ & kAskSend) Append(kCmdWask, 0, current_, 0, {});
  if (probe_ & kAskTell) Append(kCmdWins, 0, current_, 0, {});
  probe_ = 0;

  std::uint32_t cwnd = std::min(snd_wnd_, rmt_wnd_);
  if (!nocwnd_) cwnd = std::min(cwnd_, cwnd);
  // The window bounds numbers, not bytes: with `snd_una_` 10 and a window of 4, segments up to 13
  // may go out.
  while (Diff(snd_nxt_, snd_una_ + cwnd) < 0 && !snd_queue_.empty()) {
    Segment s = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    s.sn = snd_nxt_++;
    s.ts = current_;
    s.resendts = current_;
    s.rto = static_cast<std::uint32_t>(rx_rto_);
    s.fastack = 0;
    s.xmit = 0;
    snd_buf_.push_back(std::move(s));
  }
  // With fast resend off, the limit is a count that is not reached in practice.
  const std::uint32_t resent = fastresend_ > 0 ? fastresend_ : 0xffffffffu;
  const std::uint32_t rtomin = nodelay_ == 0 ? static_cast<std::uint32_t>(rx_rto_ >> 3) : 0;
  bool change = false, lost = false;
  for (auto& s : snd_buf_) {
    bool send = false;
    if (s.xmit == 0) {
      send = true;
      ++s.xmit;
      s.rto = static_cast<std::uint32_t>(rx_rto_);
      s.resendts = current_ + s.rto + rtomin;
    } else if (Diff(current_, s.resendts) >= 0) {
      send = true;
      ++s.xmit;
      // Starting from 200 with `rx_rto_` steady at 200, timeouts run 400, 800 for nodelay 0; 300,
      // 450 for 1; and 300, 400 for 2 or more.
      if (nodelay_ == 0) {
        s.rto += std::max(s.rto, static_cast<std::uint32_t>(rx_rto_));
      } else {
        const std::uint32_t step = nodelay_ < 2 ? s.rto : static_cast<std::uint32_t>(rx_rto_);
        s.rto += step / 2;
      }
      s.resendts = current_ + s.rto;
      lost = true;
    } else if (s.fastack >= resent && (s.xmit <= fastlimit_ || fastlimit_ == 0)) {
      send = true;
      ++s.xmit;
      s.fastack = 0;
      s.resendts = current_ + s.rto;
      change = true;
    }
    if (!send) continue;
    s.ts = current_;
    Append(kCmdPush, s.frg, s.ts, s.sn, s.data);
    if (s.xmit >= kDeadLink) dead_ = true;
  }
  Emit();
  // Fast resend halves the window: 20 in flight with `resent` 2 gives a threshold of 10 and a
  // window of 12. A timeout in the same flush overrides this below and restarts from 1.
  if (change) {
    const std::uint32_t inflight = snd_nxt_ - snd_una_;
    ssthresh_ = std::max(inflight / 2, kThreshMin);
    cwnd_ = ssthresh_ + resent;
    incr_ = cwnd_ * mss_;
  }
  if (lost) {
    ssthresh_ = std::max(cwnd / 2, kThreshMin);
    cwnd_ = 1;
    incr_ = mss_;
  }
  // `cwnd_` starts at 0, so under congestion control the first full flush sends no data and only
  // opens the window to 1.
  if (cwnd_ < 1) {
    cwnd_ = 1;
    incr_ = mss_;
  }
}

void Kcp::Update(std::uint32_t now_ms) {
  current_ = now_ms;
  if (updated_ == 0) {
    updated_ = 1;
    ts_flush_ = current_;
  }
  std::int32_t slap = Diff(current_, ts_flush_);
  // A clock jump of 10 seconds or more either way restarts the schedule.
  if (slap >= 10000 || slap < -10000) {
    ts_flush_ = current_;
    slap = 0;
  }
  if (slap >= 0) {
    ts_flush_ += interval_;
    // Missed flushes are skipped, not replayed: due at 100 with interval 10, a call at 135 sets
    // the next one to 145.
    if (Diff(current_, ts_flush_) >= 0) ts_flush_ = current_ + interval_;
    Flush();
  }
}

// The earliest of the next flush, the nearest resend time and one interval from now; something
// already due gives `now_ms` itself.
std::uint32_t Kcp::Check(std::uint32_t now_ms) const {
  if (updated_ == 0) return now_ms;
  std::uint32_t ts_flush = ts_flush_;
  if (Diff(now_ms, ts_flush) >= 10000 || Diff(now_ms, ts_flush) < -10000) ts_flush = now_ms;
  if (Diff(now_ms, ts_flush) >= 0) return now_ms;
  std::int32_t tm_packet = 0x7fffffff;
  for (const auto& s : snd_buf_) {
    const std::int32_t d = Diff(s.resendts, now_ms);
    if (d <= 0) return now_ms;
    tm_packet = std::min(tm_packet, d);
  }
  const std::int32_t tm_flush = Diff(ts_flush, now_ms);
  std::int32_t minimal = std::min({tm_packet, tm_flush, static_cast<std::int32_t>(interval_)});
  return now_ms + static_cast<std::uint32_t>(minimal);
}

}  // namespace zentra::transport::kcptun
