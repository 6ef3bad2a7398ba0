#pragma once
// A small client-side TCP for the tunnel's stack: active open only (the
// engine dials out through the tunnel and accepts nothing). It negotiates
// MSS, window scaling and SACK, keeps a large receive window, retransmits
// (RTO after RFC 6298, fast retransmit on three duplicate ACKs, SACK-driven
// recovery), leaves the window to a CUBIC sender, reassembles out-of-order
// data up to the receive buffer, probes a zero window and closes with FIN
// or RST. It does no I/O: segments come in through `Input`, leave through
// the output callback as whole IP packets, and time is passed in, so tests
// drive it on a fake clock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/errors/error.h"
#include "common/netip/addr.h"
#include "transport/wireguard/crypto.h"

namespace zentra::common::congestion {
class CongestionControl;
class RTTStats;
}  // namespace zentra::common::congestion

namespace zentra::transport::wireguard::tcp {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using common::errors::Error;

inline constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

/// One TCP segment taken from an IP packet (payload points into the packet).
struct Segment {
  common::netip::Addr src, dst;
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t wnd = 0;
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> wscale;
  bool sack_ok = false;
  int nsack = 0;
  std::uint32_t sack[4][2] = {};
  Bytes payload;
};

/// The TCP segment of an IPv4 (unfragmented) or IPv6 packet whose checksum
/// holds; nothing otherwise.
std::optional<Segment> ParseSegment(Bytes ip_packet);

struct Config {
  common::netip::Addr local, remote;
  std::uint16_t local_port = 0, remote_port = 0;
  /// Our MSS, from the tunnel's MTU.
  int mss = 1360;
  std::size_t recv_buffer = std::size_t{4} << 20;
  std::size_t send_buffer = std::size_t{4} << 20;
  std::chrono::milliseconds min_rto{200};
  std::chrono::milliseconds delayed_ack{40};
  /// Give up after this many retransmissions of the same data.
  int max_retries = 12;
};

/// A byte queue taken from the front and added to at the back, kept in one
/// contiguous run.
class ByteQueue {
 public:
  std::size_t size() const { return buf_.size() - head_; }
  bool empty() const { return size() == 0; }
  const std::uint8_t* data() const { return buf_.data() + head_; }
  void Append(Bytes b);
  void Drop(std::size_t n);

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;
};

class Connection {
 public:
  /// Whole IP packets to send.
  using Output = std::function<void(Bytes packet)>;

  Connection(Config c, std::uint32_t iss, Output out);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Sends the SYN.
  void Open(TimePoint now);
  /// One segment addressed to this connection.
  void Input(const Segment& s, TimePoint now);
  /// Queues as much of `data` as the send buffer takes and sends what the
  /// windows allow; 0 when the buffer is full.
  std::size_t Write(Bytes data, TimePoint now);
  /// Takes received bytes in order; 0 when there are none.
  std::size_t Read(MutBytes into, TimePoint now);
  /// Sends FIN after the queued data.
  void Shutdown(TimePoint now);
  /// Sends RST and ends the connection.
  void Abort(TimePoint now);
  /// Runs the timers due at `now`.
  void Tick(TimePoint now);
  /// The earliest timer; TimePoint::max() when none is armed.
  TimePoint NextTimer() const;

  bool Established() const { return established_; }
  /// Received bytes waiting to be read.
  std::size_t Readable() const { return rbuf_.size(); }
  /// The peer's FIN arrived and every byte before it was read.
  bool ReadEof() const { return fin_rcvd_ && rbuf_.empty(); }
  std::size_t WriteRoom() const;
  /// Nothing more will be sent or received.
  bool Finished() const { return finished_; }
  const std::optional<Error>& error() const { return err_; }
  bool WriteShut() const { return fin_queued_; }

  /// Called after input or timers made data readable, room writable, the
  /// connection established, or an error.
  std::function<void()> on_readable, on_writable;

  // Figures for tests.
  std::size_t BytesInFlight() const { return static_cast<std::size_t>(in_flight_); }
  std::size_t OutOfOrderBytes() const { return ooo_bytes_; }
  std::int64_t CongestionWindow() const;
  std::uint32_t PeerWindow() const { return static_cast<std::uint32_t>(peer_wnd_); }
  std::chrono::nanoseconds Rto() const { return rto_; }

 private:
  struct Sent {
    std::uint64_t off;
    std::uint32_t len;
    bool fin;
    bool sacked = false;
    bool lost = false;
    bool retrans = false;
    std::int64_t pn = 0;
    TimePoint at{};
  };

  std::uint32_t SndSeq(std::uint64_t off) const { return iss_ + 1 + static_cast<std::uint32_t>(off); }
  std::uint32_t RcvNxt() const;
  std::uint64_t SndMax() const { return snd_nxt_; }
  std::uint16_t WindowField() const;
  void Emit(std::uint8_t flags, std::uint32_t seq, Bytes payload, bool syn_options);
  void SendAck();
  void SendSegment(Sent& e, TimePoint now);
  void Flush(TimePoint now);
  void OnAck(const Segment& s, TimePoint now);
  void OnSacks(const Segment& s, TimePoint now, std::int64_t prior);
  void DetectLosses(TimePoint now, std::int64_t prior);
  void MarkLost(Sent& e);
  void OnData(const Segment& s, TimePoint now);
  void ArmRto(TimePoint now);
  void Fail(Error e);
  void MaybeTimeWait(TimePoint now);
  void UpdateRtt(std::chrono::nanoseconds sample);
  std::int64_t Ns(TimePoint t) const;

  Config cfg_;
  Output out_;
  std::vector<std::uint8_t> pkt_;

  // Connection state.
  bool opened_ = false, established_ = false, finished_ = false;
  std::optional<Error> err_;
  std::uint32_t iss_, irs_ = 0;
  int mss_ = 536;
  std::uint8_t snd_ws_ = 0, rcv_ws_ = 0;
  bool sack_ = false;

  // Send side; offsets count data bytes from 0, the FIN takes one more.
  ByteQueue sbuf_;
  std::uint64_t snd_una_ = 0, snd_nxt_ = 0;
  std::deque<Sent> sent_;
  std::int64_t in_flight_ = 0;
  std::size_t lost_count_ = 0;
  std::uint64_t peer_wnd_ = 0;
  bool fin_queued_ = false, fin_sent_ = false, fin_acked_ = false;
  int dupacks_ = 0;
  bool recovery_ = false;
  std::uint64_t recover_ = 0;
  std::int64_t next_pn_ = 1;
  std::unique_ptr<common::congestion::RTTStats> rtt_;
  std::unique_ptr<struct CcClock> clock_;
  std::unique_ptr<common::congestion::CongestionControl> cc_;
  std::chrono::nanoseconds srtt_{0}, rttvar_{0}, rto_{std::chrono::seconds(1)};
  int retries_ = 0;
  TimePoint rto_at_ = TimePoint::max();

  // Receive side; offsets count data bytes from 0.
  ByteQueue rbuf_;
  std::uint64_t rcv_off_ = 0;
  std::map<std::uint64_t, std::vector<std::uint8_t>> ooo_;
  std::size_t ooo_bytes_ = 0;
  std::uint64_t last_ooo_ = 0;
  std::optional<std::uint64_t> rcv_fin_at_;
  bool fin_rcvd_ = false;
  std::uint64_t adv_edge_ = 0;
  int unacked_ = 0;
  TimePoint ack_at_ = TimePoint::max();
  TimePoint timewait_at_ = TimePoint::max();
};

}  // namespace zentra::transport::wireguard::tcp
