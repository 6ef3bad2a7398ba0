#include "transport/wireguard/tcp.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/congestion/congestion.h"
#include "transport/tuic/congestion/cubic.h"

namespace zentra::transport::wireguard::tcp {

namespace netip = common::netip;
namespace cong = common::congestion;

namespace {

std::uint16_t TcpBe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t TcpBe32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void TcpPut16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void TcpPut32(std::uint8_t* p, std::uint32_t v) {
  TcpPut16(p, v >> 16);
  TcpPut16(p + 2, v);
}

// One's-complement sum of `b` as big-endian 16-bit words, added to `sum`
// (unfolded). The bulk is summed eight bytes at a time in machine order and
// swapped once at the end, which the one's-complement sum allows.
std::uint64_t TcpSum(Bytes b, std::uint64_t sum = 0) {
  const std::uint8_t* p = b.data();
  std::size_t n = b.size();
  std::uint64_t acc = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    acc += v;
    acc += acc < v;  // end-around carry
  }
  acc = (acc & 0xffffffff) + (acc >> 32);
  acc = (acc & 0xffffffff) + (acc >> 32);
  acc = (acc & 0xffff) + (acc >> 16);
  acc = (acc & 0xffff) + (acc >> 16);
  if constexpr (std::endian::native == std::endian::little) acc = ((acc & 0xff) << 8) | (acc >> 8);
  sum += acc;
  for (; n >= 2; p += 2, n -= 2) sum += std::uint32_t(p[0]) << 8 | p[1];
  if (n == 1) sum += std::uint32_t(p[0]) << 8;
  return sum;
}
std::uint16_t TcpFold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}
// The pseudo-header sum of a TCP segment of `len` bytes.
std::uint64_t PseudoSum(const netip::Addr& src, const netip::Addr& dst, std::size_t len) {
  std::uint64_t sum = TcpSum(Bytes(src.data(), src.size()));
  sum = TcpSum(Bytes(dst.data(), dst.size()), sum);
  return sum + 6 + len;
}

// Sequence comparison modulo 2^32.
std::int32_t SeqDiff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

}  // namespace

// The congestion controller's clock: the time of the event being handled.
struct CcClock final : cong::Clock {
  cong::Time now = cong::kSecond;
  cong::Time Now() const override { return now; }
};

std::optional<Segment> ParseSegment(Bytes p) {
  Segment s;
  std::size_t hdr = 0;
  std::size_t total = 0;
  if (p.size() >= 20 && p[0] >> 4 == 4) {
    hdr = std::size_t(p[0] & 15) * 4;
    total = TcpBe16(p.data() + 2);
    if (p[9] != 6 || hdr < 20 || total > p.size() || total < hdr + 20) return std::nullopt;
    if ((TcpBe16(p.data() + 6) & 0x3fff) != 0) return std::nullopt;  // a fragment
    s.src = netip::Addr::FromSlice(p.data() + 12, 4);
    s.dst = netip::Addr::FromSlice(p.data() + 16, 4);
  } else if (p.size() >= 40 && p[0] >> 4 == 6) {
    hdr = 40;
    total = 40 + std::size_t(TcpBe16(p.data() + 4));
    if (p[6] != 6 || total > p.size() || total < hdr + 20) return std::nullopt;
    s.src = netip::Addr::FromSlice(p.data() + 8, 16);
    s.dst = netip::Addr::FromSlice(p.data() + 24, 16);
  } else {
    return std::nullopt;
  }
  const Bytes t = p.subspan(hdr, total - hdr);
  if (TcpFold(TcpSum(t, PseudoSum(s.src, s.dst, t.size()))) != 0xffff) return std::nullopt;
  const std::size_t off = std::size_t(t[12] >> 4) * 4;
  if (off < 20 || off > t.size()) return std::nullopt;
  s.sport = TcpBe16(t.data());
  s.dport = TcpBe16(t.data() + 2);
  s.seq = TcpBe32(t.data() + 4);
  s.ack = TcpBe32(t.data() + 8);
  s.flags = t[13];
  s.wnd = TcpBe16(t.data() + 14);
  for (std::size_t i = 20; i < off;) {
    const std::uint8_t kind = t[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= off) break;
    const std::size_t len = t[i + 1];
    if (len < 2 || i + len > off) break;
    const std::uint8_t* v = t.data() + i + 2;
    if (kind == 2 && len == 4) s.mss = TcpBe16(v);
    if (kind == 3 && len == 3) s.wscale = std::min<std::uint8_t>(v[0], 14);
    if (kind == 4 && len == 2) s.sack_ok = true;
    if (kind == 5 && (len - 2) % 8 == 0) {
      for (std::size_t j = 0; j + 8 <= len - 2 && s.nsack < 4; j += 8, ++s.nsack) {
        s.sack[s.nsack][0] = TcpBe32(v + j);
        s.sack[s.nsack][1] = TcpBe32(v + j + 4);
      }
    }
    i += len;
  }
  s.payload = t.subspan(off);
  return s;
}

// ---- ByteQueue

void ByteQueue::Append(Bytes b) {
  if (head_ > 0 && head_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buf_.insert(buf_.end(), b.begin(), b.end());
}

void ByteQueue::Drop(std::size_t n) {
  head_ += std::min(n, size());
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
    if (buf_.capacity() > (std::size_t{1} << 20)) buf_.shrink_to_fit();
  }
}

// ---- Connection

Connection::Connection(Config c, std::uint32_t iss, Output out)
    : cfg_(std::move(c)), out_(std::move(out)), iss_(iss), rtt_(std::make_unique<cong::RTTStats>()),
      clock_(std::make_unique<CcClock>()) {
  while (rcv_ws_ < 14 && (cfg_.recv_buffer >> rcv_ws_) > 0xffff) ++rcv_ws_;
  mss_ = cfg_.mss;
}

Connection::~Connection() = default;

std::int64_t Connection::Ns(TimePoint t) const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t Connection::CongestionWindow() const { return cc_ ? cc_->GetCongestionWindow() : 0; }

std::size_t Connection::WriteRoom() const {
  if (fin_queued_ || finished_ || err_) return 0;
  return sbuf_.size() >= cfg_.send_buffer ? 0 : cfg_.send_buffer - sbuf_.size();
}

std::uint32_t Connection::RcvNxt() const {
  return irs_ + 1 + static_cast<std::uint32_t>(rcv_off_) + (fin_rcvd_ ? 1 : 0);
}

std::uint16_t Connection::WindowField() const {
  const std::size_t room = cfg_.recv_buffer > rbuf_.size() ? cfg_.recv_buffer - rbuf_.size() : 0;
  return static_cast<std::uint16_t>(std::min<std::size_t>(room >> rcv_ws_, 0xffff));
}

void Connection::Emit(std::uint8_t flags, std::uint32_t seq, Bytes payload, bool syn_options) {
  const bool v4 = cfg_.local.Is4();
  const std::size_t ip = v4 ? 20 : 40;
  std::uint8_t opts[40];
  std::size_t olen = 0;
  if (syn_options) {
    opts[0] = 2, opts[1] = 4;
    TcpPut16(opts + 2, static_cast<std::uint32_t>(cfg_.mss));
    opts[4] = 1, opts[5] = 3, opts[6] = 3, opts[7] = rcv_ws_;  // NOP, window scale
    opts[8] = 1, opts[9] = 1, opts[10] = 4, opts[11] = 2;      // NOP, NOP, SACK permitted
    olen = 12;
  } else if (sack_ && !ooo_.empty() && (flags & kAck)) {
    // Up to three SACK blocks, the one holding the latest arrival first.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    for (const auto& [o, d] : ooo_) {
      const std::uint64_t end = o + d.size();
      if (!runs.empty() && o <= runs.back().second)
        runs.back().second = std::max(runs.back().second, end);
      else
        runs.emplace_back(o, end);
    }
    std::stable_partition(runs.begin(), runs.end(),
                          [&](const auto& r) { return r.first <= last_ooo_ && last_ooo_ < r.second; });
    // Options and payload together stay within our MSS (the MTU less the
    // bare headers): a full segment carries only the blocks that still fit.
    const std::size_t mss = static_cast<std::size_t>(cfg_.mss);
    const std::size_t room = mss > payload.size() + 4 ? mss - payload.size() - 4 : 0;
    const std::size_t n = std::min<std::size_t>({runs.size(), 3, room / 8});
    if (n > 0) {
      opts[0] = 1, opts[1] = 1, opts[2] = 5, opts[3] = static_cast<std::uint8_t>(2 + 8 * n);
      for (std::size_t i = 0; i < n; ++i) {
        TcpPut32(opts + 4 + 8 * i, irs_ + 1 + static_cast<std::uint32_t>(runs[i].first));
        TcpPut32(opts + 8 + 8 * i, irs_ + 1 + static_cast<std::uint32_t>(runs[i].second));
      }
      olen = 4 + 8 * n;
    }
  }
  const std::size_t tlen = 20 + olen + payload.size();
  pkt_.resize(ip + tlen);
  std::uint8_t* p = pkt_.data();
  std::memset(p, 0, ip + 20);
  if (v4) {
    p[0] = 0x45;
    TcpPut16(p + 2, static_cast<std::uint32_t>(ip + tlen));
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = 6;
    std::memcpy(p + 12, cfg_.local.data(), 4);
    std::memcpy(p + 16, cfg_.remote.data(), 4);
    TcpPut16(p + 10, static_cast<std::uint16_t>(~TcpFold(TcpSum(Bytes(p, 20)))));
  } else {
    p[0] = 0x60;
    TcpPut16(p + 4, static_cast<std::uint32_t>(tlen));
    p[6] = 6;
    p[7] = 64;
    std::memcpy(p + 8, cfg_.local.data(), 16);
    std::memcpy(p + 24, cfg_.remote.data(), 16);
  }
  std::uint8_t* t = p + ip;
  TcpPut16(t, cfg_.local_port);
  TcpPut16(t + 2, cfg_.remote_port);
  TcpPut32(t + 4, seq);
  if (flags & kAck) TcpPut32(t + 8, RcvNxt());
  t[12] = static_cast<std::uint8_t>((20 + olen) / 4 << 4);
  t[13] = flags;
  // The SYN's window is never scaled.
  TcpPut16(t + 14, (flags & kSyn) ? static_cast<std::uint16_t>(std::min<std::size_t>(cfg_.recv_buffer, 0xffff))
                                  : WindowField());
  std::memcpy(t + 20, opts, olen);
  if (!payload.empty()) std::memcpy(t + 20 + olen, payload.data(), payload.size());
  const std::uint16_t c = ~TcpFold(TcpSum(Bytes(t, tlen), PseudoSum(cfg_.local, cfg_.remote, tlen)));
  TcpPut16(t + 16, c);
  if (flags & kAck) {
    adv_edge_ = std::max<std::uint64_t>(adv_edge_, rcv_off_ + (std::uint64_t(WindowField()) << rcv_ws_));
    unacked_ = 0;
    ack_at_ = TimePoint::max();
  }
  out_(pkt_);
}

void Connection::SendAck() { Emit(kAck, SndSeq(snd_nxt_), {}, false); }

void Connection::Open(TimePoint now) {
  if (opened_) return;
  opened_ = true;
  Emit(kSyn, iss_, {}, true);
  rto_ = std::chrono::seconds(1);
  rto_at_ = now + rto_;
}

void Connection::Fail(Error e) {
  if (!err_) err_ = std::move(e);
  finished_ = true;
  rto_at_ = ack_at_ = timewait_at_ = TimePoint::max();
  if (on_readable) on_readable();
  if (on_writable) on_writable();
}

void Connection::Abort(TimePoint) {
  if (finished_) return;
  if (opened_) Emit(static_cast<std::uint8_t>(kRst | (established_ ? kAck : 0)), SndSeq(snd_nxt_), {}, false);
  finished_ = true;
  rto_at_ = ack_at_ = timewait_at_ = TimePoint::max();
}

void Connection::UpdateRtt(std::chrono::nanoseconds r) {
  // RFC 6298, section 2.
  if (srtt_.count() == 0) {
    srtt_ = r;
    rttvar_ = r / 2;
  } else {
    const auto dev = srtt_ > r ? srtt_ - r : r - srtt_;
    rttvar_ = (3 * rttvar_ + dev) / 4;
    srtt_ = (7 * srtt_ + r) / 8;
  }
  rto_ = std::max<std::chrono::nanoseconds>(srtt_ + std::max<std::chrono::nanoseconds>(4 * rttvar_, std::chrono::milliseconds(1)),
                                            cfg_.min_rto);
  rto_ = std::min<std::chrono::nanoseconds>(rto_, std::chrono::seconds(60));
  rtt_->Update(r.count());
  if (cc_) cc_->MaybeExitSlowStart();
}

void Connection::ArmRto(TimePoint now) {
  if (sent_.empty()) {
    rto_at_ = TimePoint::max();
    return;
  }
  rto_at_ = now + rto_;
}

void Connection::SendSegment(Sent& e, TimePoint now) {
  if (e.fin) {
    Emit(kFin | kAck, SndSeq(e.off), {}, false);
  } else {
    const std::size_t at = static_cast<std::size_t>(e.off - snd_una_);
    Emit(kAck | kPsh, SndSeq(e.off), Bytes(sbuf_.data() + at, e.len), false);
  }
  e.pn = next_pn_++;
  e.at = now;
  cc_->OnPacketSent(Ns(now), in_flight_, e.pn, e.len, true);
  in_flight_ += e.len;
}

void Connection::Flush(TimePoint now) {
  if (!established_ || finished_) return;
  clock_->now = Ns(now);
  const bool idle = sent_.empty();
  // Lost segments first, as the window allows.
  if (lost_count_ > 0) {
    for (auto& e : sent_) {
      if (lost_count_ == 0 || !cc_->CanSend(in_flight_)) break;
      if (!e.lost) continue;
      e.lost = false;
      e.retrans = true;
      --lost_count_;
      SendSegment(e, now);
    }
  }
  const std::uint64_t data_end = snd_una_ + sbuf_.size();
  for (;;) {
    if (snd_nxt_ < data_end) {
      const std::uint64_t edge = snd_una_ + peer_wnd_;
      std::uint64_t len = std::min<std::uint64_t>({std::uint64_t(mss_), data_end - snd_nxt_,
                                                   edge > snd_nxt_ ? edge - snd_nxt_ : 0});
      if (len == 0) {
        // A closed window with nothing in flight: probe it with one byte
        // the peer may drop; its ACK carries the window.
        if (sent_.empty() && peer_wnd_ == 0) len = 1;
        else break;
      } else if (!cc_->CanSend(in_flight_)) {
        break;
      }
      sent_.push_back(Sent{snd_nxt_, static_cast<std::uint32_t>(len), false});
      SendSegment(sent_.back(), now);
      snd_nxt_ += len;
      if (peer_wnd_ == 0) break;
      continue;
    }
    if (fin_queued_ && !fin_sent_) {
      fin_sent_ = true;
      sent_.push_back(Sent{snd_nxt_, 1, true});
      SendSegment(sent_.back(), now);
      snd_nxt_ += 1;
    }
    break;
  }
  if (idle && !sent_.empty()) ArmRto(now);
}

std::size_t Connection::Write(Bytes data, TimePoint now) {
  const std::size_t n = std::min(data.size(), WriteRoom());
  if (n == 0) return 0;
  sbuf_.Append(data.first(n));
  Flush(now);
  return n;
}

void Connection::Shutdown(TimePoint now) {
  if (fin_queued_ || finished_) return;
  fin_queued_ = true;
  Flush(now);
}

std::size_t Connection::Read(MutBytes into, TimePoint now) {
  const std::size_t n = std::min(into.size(), rbuf_.size());
  if (n == 0) return 0;
  std::memcpy(into.data(), rbuf_.data(), n);
  rbuf_.Drop(n);
  // Tell the peer of the room once its view of the window has halved.
  if (established_ && !finished_ && !fin_rcvd_) {
    const std::uint64_t edge = rcv_off_ + (std::uint64_t(WindowField()) << rcv_ws_);
    const std::uint64_t shown = adv_edge_ > rcv_off_ ? adv_edge_ - rcv_off_ : 0;
    if (shown < cfg_.recv_buffer / 2 && edge >= adv_edge_ + 2 * std::uint64_t(mss_)) SendAck();
  }
  (void)now;
  return n;
}

void Connection::MarkLost(Sent& e) {
  if (e.lost || e.sacked) return;
  e.lost = true;
  ++lost_count_;
  in_flight_ -= e.len;
}

void Connection::DetectLosses(TimePoint, std::int64_t prior) {
  // A segment is lost once more than two segments' worth of data above it
  // was selectively acknowledged (RFC 6675's rule, in bytes).
  std::uint64_t above = 0;
  const std::uint64_t limit = 2 * std::uint64_t(mss_);
  for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
    if (it->sacked) {
      above += it->len;
      continue;
    }
    if (above > limit && !it->lost && !it->retrans) {
      MarkLost(*it);
      cc_->OnCongestionEvent(it->pn, it->len, prior);
    }
  }
}

void Connection::OnSacks(const Segment& s, TimePoint now, std::int64_t prior) {
  for (int i = 0; i < s.nsack; ++i) {
    const std::int32_t a = SeqDiff(s.sack[i][0], SndSeq(snd_una_));
    const std::int32_t b = SeqDiff(s.sack[i][1], SndSeq(snd_una_));
    if (a < 0 || b <= a || snd_una_ + std::uint64_t(b) > SndMax()) continue;
    const std::uint64_t lo = snd_una_ + std::uint64_t(a), hi = snd_una_ + std::uint64_t(b);
    // Entries are in offset order: find the first that may lie inside.
    auto it = std::lower_bound(sent_.begin(), sent_.end(), lo, [](const Sent& e, std::uint64_t v) { return e.off < v; });
    for (; it != sent_.end() && it->off + it->len <= hi; ++it) {
      if (it->sacked) continue;
      it->sacked = true;
      if (it->lost) {
        it->lost = false;
        --lost_count_;
      } else {
        in_flight_ -= it->len;
      }
      cc_->OnPacketAcked(it->pn, it->len, prior, Ns(now));
    }
  }
}

void Connection::OnAck(const Segment& s, TimePoint now) {
  const std::int32_t d = SeqDiff(s.ack, SndSeq(snd_una_));
  if (d < 0) return;  // old
  if (snd_una_ + std::uint64_t(d) > SndMax()) {
    SendAck();  // acknowledges what we never sent
    return;
  }
  const std::uint64_t ack = snd_una_ + std::uint64_t(d);
  const std::uint64_t old_wnd = peer_wnd_;
  peer_wnd_ = std::uint64_t(s.wnd) << snd_ws_;
  const std::int64_t prior = in_flight_;
  clock_->now = Ns(now);
  if (peer_wnd_ == 0) retries_ = 0;  // the peer answers its window probes
  if (ack > snd_una_) {
    std::optional<std::chrono::nanoseconds> sample;
    std::uint64_t data_acked = 0;
    while (!sent_.empty() && sent_.front().off + sent_.front().len <= ack) {
      Sent& e = sent_.front();
      if (!e.retrans) sample = now - e.at;
      if (e.lost) {
        --lost_count_;
      } else if (!e.sacked) {
        in_flight_ -= e.len;
      }
      if (!e.sacked) cc_->OnPacketAcked(e.pn, e.len, prior, Ns(now));
      if (e.fin) fin_acked_ = true;
      else data_acked += e.len;
      sent_.pop_front();
    }
    if (!sent_.empty() && sent_.front().off < ack) {
      // Part of a segment: keep the rest.
      Sent& e = sent_.front();
      const std::uint64_t part = ack - e.off;
      if (!e.lost && !e.sacked) in_flight_ -= static_cast<std::int64_t>(part);
      e.off = ack;
      e.len -= static_cast<std::uint32_t>(part);
      data_acked += part;
    }
    sbuf_.Drop(static_cast<std::size_t>(data_acked));
    snd_una_ = ack;
    if (sample) UpdateRtt(*sample);
    retries_ = 0;
    dupacks_ = 0;
    ArmRto(now);
    if (recovery_) {
      if (ack >= recover_) {
        recovery_ = false;
      } else if (!sack_ && !sent_.empty()) {
        // New Reno's partial acknowledgement: the next hole is lost too.
        MarkLost(sent_.front());
      }
    }
    if (on_writable) on_writable();
  } else if (!sent_.empty() && s.payload.empty() && !(s.flags & (kSyn | kFin)) && peer_wnd_ == old_wnd &&
             peer_wnd_ > 0) {  // answers to window probes are no duplicates
    ++dupacks_;
  }
  // The window opened over a probe the peer dropped: send it again now.
  if (old_wnd == 0 && peer_wnd_ > 0 && !sent_.empty() && sent_.front().off == snd_una_) MarkLost(sent_.front());
  if (sack_ && s.nsack > 0) OnSacks(s, now, prior);
  if (!sent_.empty()) {
    if (!recovery_) {
      std::uint64_t sacked = 0;
      if (sack_ && s.nsack > 0)
        for (const auto& e : sent_) sacked += e.sacked ? e.len : 0;
      if (dupacks_ >= 3 || sacked > 2 * std::uint64_t(mss_)) {
        recovery_ = true;
        recover_ = SndMax();
        Sent& first = sent_.front();
        if (!first.sacked && !first.lost) {
          MarkLost(first);
          cc_->OnCongestionEvent(first.pn, first.len, prior);
        }
        if (sack_) DetectLosses(now, prior);
      }
    } else if (sack_ && s.nsack > 0) {
      DetectLosses(now, prior);
    }
  }
  if (fin_acked_) MaybeTimeWait(now);
  Flush(now);
}

void Connection::OnData(const Segment& s, TimePoint now) {
  const std::int32_t d = SeqDiff(s.seq, RcvNxt());
  std::size_t len = s.payload.size();
  const bool fin = (s.flags & kFin) != 0;
  if (len == 0 && !fin) {
    // An empty segment below the window is a window probe or a keep-alive:
    // it wants our ACK.
    if (d < 0) SendAck();
    return;
  }
  if (fin_rcvd_) {
    SendAck();  // a retransmitted FIN or data beyond it
    return;
  }
  const std::uint64_t room = cfg_.recv_buffer > rbuf_.size() ? cfg_.recv_buffer - rbuf_.size() : 0;
  const std::uint64_t limit = rcv_off_ + room;
  // The segment's offset; data before rcv_off_ is a duplicate.
  const std::int64_t start = static_cast<std::int64_t>(rcv_off_) + d;
  if (start + static_cast<std::int64_t>(len) <= static_cast<std::int64_t>(rcv_off_) && !fin) {
    SendAck();
    return;
  }
  if (start + static_cast<std::int64_t>(len) < static_cast<std::int64_t>(rcv_off_) && fin) {
    SendAck();
    return;
  }
  if (fin) {
    const std::uint64_t at = static_cast<std::uint64_t>(start) + len;
    if (at <= limit) rcv_fin_at_ = at;
  }
  Bytes data = s.payload;
  std::uint64_t off = static_cast<std::uint64_t>(std::max<std::int64_t>(start, 0));
  if (start < static_cast<std::int64_t>(rcv_off_)) {
    const std::size_t skip = static_cast<std::size_t>(static_cast<std::int64_t>(rcv_off_) - start);
    data = data.subspan(std::min(skip, data.size()));
    off = rcv_off_;
  }
  bool immediate = false;
  if (off + data.size() > limit) {
    data = data.first(off >= limit ? 0 : static_cast<std::size_t>(limit - off));
    immediate = true;  // beyond the window: tell the peer where it stands
  }
  bool delivered = false;
  if (off == rcv_off_) {
    if (!data.empty()) {
      rbuf_.Append(data);
      rcv_off_ += data.size();
      delivered = true;
    }
    // Holes filled: pull what follows from the out-of-order store.
    if (!ooo_.empty()) {
      immediate = true;
      while (!ooo_.empty() && ooo_.begin()->first <= rcv_off_) {
        auto node = ooo_.extract(ooo_.begin());
        const auto& v = node.mapped();
        ooo_bytes_ -= v.size();
        const std::uint64_t end = node.key() + v.size();
        if (end > rcv_off_) {
          rbuf_.Append(Bytes(v.data() + (rcv_off_ - node.key()), static_cast<std::size_t>(end - rcv_off_)));
          rcv_off_ = end;
          delivered = true;
        }
      }
    }
  } else if (!data.empty()) {
    // Out of order: kept up to the receive buffer, joined onto a piece it
    // continues.
    immediate = true;
    last_ooo_ = off;
    if (ooo_bytes_ + data.size() <= cfg_.recv_buffer) {
      auto it = ooo_.lower_bound(off);
      if (it != ooo_.begin()) {
        auto prev = std::prev(it);
        if (prev->first + prev->second.size() == off) {
          prev->second.insert(prev->second.end(), data.begin(), data.end());
          ooo_bytes_ += data.size();
          data = {};
        }
      }
      if (!data.empty()) {
        auto [pos, fresh] = ooo_.try_emplace(off, data.begin(), data.end());
        if (fresh) ooo_bytes_ += data.size();
        else if (pos->second.size() < data.size()) {
          ooo_bytes_ += data.size() - pos->second.size();
          pos->second.assign(data.begin(), data.end());
        }
      }
    }
  }
  if (rcv_fin_at_ && *rcv_fin_at_ == rcv_off_ && ooo_.empty()) {
    fin_rcvd_ = true;
    immediate = true;
    delivered = true;
  }
  if (delivered && on_readable) on_readable();
  if (immediate) {
    SendAck();
  } else if (++unacked_ >= 2 || len < static_cast<std::size_t>(mss_)) {
    // Every second full segment, and at once for a short one (the end of a
    // write), so a request-response exchange is not held up.
    SendAck();
  } else if (ack_at_ == TimePoint::max()) {
    ack_at_ = now + cfg_.delayed_ack;
  }
  if (fin_rcvd_) MaybeTimeWait(now);
}

void Connection::MaybeTimeWait(TimePoint now) {
  // Both sides' FINs done: linger a little to acknowledge a retransmitted FIN.
  if (fin_acked_ && fin_rcvd_ && timewait_at_ == TimePoint::max() && !finished_) {
    timewait_at_ = now + std::chrono::seconds(2);
    rto_at_ = TimePoint::max();
  }
}

void Connection::Input(const Segment& s, TimePoint now) {
  if (finished_) return;
  clock_->now = Ns(now);
  if (!established_) {
    if (!opened_) return;
    const bool ack_ok = (s.flags & kAck) && s.ack == iss_ + 1;
    if (s.flags & kRst) {
      if (ack_ok) Fail(Error("connection refused"));
      return;
    }
    if (!(s.flags & kSyn) || !ack_ok) return;
    irs_ = s.seq;
    established_ = true;
    if (s.mss) mss_ = std::min<int>(cfg_.mss, std::max<int>(*s.mss, 64));
    else mss_ = std::min(cfg_.mss, 536);
    if (s.wscale) snd_ws_ = *s.wscale;
    else rcv_ws_ = 0;  // both sides scale or neither does
    sack_ = s.sack_ok;
    peer_wnd_ = s.wnd;  // a SYN's window is never scaled
    cc_ = std::make_unique<tuic::congestion::CubicSender>(clock_.get(), false, mss_, 10 * std::int64_t(mss_),
                                                          std::int64_t(20000) * mss_);
    cc_->SetRTTStatsProvider(rtt_.get());
    // The SYN's round trip is the first sample unless it was sent again.
    const TimePoint syn_at = rto_at_ - rto_;
    rto_at_ = TimePoint::max();
    if (retries_ == 0) UpdateRtt(now - syn_at);
    else rto_ = std::chrono::seconds(1);
    retries_ = 0;
    SendAck();
    if (on_writable) on_writable();
    Flush(now);
    return;
  }
  if (s.flags & kRst) {
    // Only a reset at the next expected sequence, or within the window,
    // ends the connection.
    const std::int32_t d = SeqDiff(s.seq, RcvNxt());
    if (d >= 0 && static_cast<std::uint64_t>(d) <= std::max<std::uint64_t>(cfg_.recv_buffer, 1))
      Fail(Error("connection reset by peer"));
    return;
  }
  if (s.flags & kSyn) {
    SendAck();  // our ACK of its SYN was lost
    return;
  }
  if (s.flags & kAck) OnAck(s, now);
  if (finished_) return;
  OnData(s, now);
}

TimePoint Connection::NextTimer() const {
  if (finished_) return TimePoint::max();
  return std::min({rto_at_, ack_at_, timewait_at_});
}

void Connection::Tick(TimePoint now) {
  if (finished_) return;
  clock_->now = Ns(now);
  if (timewait_at_ <= now) {
    finished_ = true;
    rto_at_ = ack_at_ = timewait_at_ = TimePoint::max();
    return;
  }
  if (ack_at_ <= now) SendAck();
  if (rto_at_ > now) return;
  if (++retries_ > cfg_.max_retries) {
    Emit(kRst | (established_ ? kAck : 0), SndSeq(snd_nxt_), {}, false);
    Fail(Error(established_ ? "connection timed out" : "i/o timeout"));
    return;
  }
  rto_ = std::min<std::chrono::nanoseconds>(rto_ * 2, std::chrono::seconds(60));
  if (!established_) {
    Emit(kSyn, iss_, {}, true);
    rto_at_ = now + rto_;
    return;
  }
  if (sent_.empty()) {
    rto_at_ = TimePoint::max();
    return;
  }
  if (peer_wnd_ == 0) {
    // A window probe: sent again, no sign of congestion.
    Sent& probe = sent_.front();
    in_flight_ -= probe.len;
    probe.retrans = true;
    SendSegment(probe, now);
    rto_at_ = now + rto_;
    return;
  }
  // Retransmission timeout: everything not selectively acknowledged is
  // taken as lost and sent again as the window allows.
  const std::int64_t prior = in_flight_;
  for (auto& e : sent_) {
    e.retrans = false;
    MarkLost(e);
  }
  cc_->OnCongestionEvent(next_pn_, prior, prior);
  recovery_ = true;
  recover_ = SndMax();
  dupacks_ = 0;
  // At least the first segment leaves, whatever the window says.
  Sent& first = sent_.front();
  if (first.lost) {
    first.lost = false;
    first.retrans = true;
    --lost_count_;
    SendSegment(first, now);
  }
  Flush(now);
  rto_at_ = now + rto_;
}

}  // namespace zentra::transport::wireguard::tcp
