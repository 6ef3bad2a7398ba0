#pragma once
// The KCP protocol: reliable, ordered delivery of a byte stream over
// datagrams, with selective and cumulative acknowledgements, fast resend and
// optional congestion control. No I/O here: `Input` takes received bytes,
// `Flush` hands finished datagrams to the output function, the owner calls
// `Update` on time (`Check` says when).
//
// Segment: conv (LE32) ‖ cmd (1) ‖ frg (1) ‖ wnd (LE16) ‖ ts (LE32) ‖
// sn (LE32) ‖ una (LE32) ‖ len (LE32) ‖ data. Commands 81 push, 82 ack,
// 83 window ask, 84 window tell.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace zentra::transport::kcptun {

inline constexpr std::size_t kKcpOverhead = 24;

class Kcp {
 public:
  /// Receives each datagram: `reserved` free bytes, then the KCP bytes. The
  /// span is valid only during the call and may be changed in place.
  using Output = std::function<void(std::span<std::uint8_t>)>;

  Kcp(std::uint32_t conv, Output output);

  /// Queues `data` (stream mode: joined to the last queued segment while it
  /// has room).
  void Send(std::span<const std::uint8_t> data);
  /// Bytes ready to read.
  std::size_t Readable() const { return readable_; }
  /// Moves up to `into.size()` ready bytes out; how many.
  std::size_t Recv(std::span<std::uint8_t> into);
  /// One received datagram's KCP bytes. False when it is not ours or is
  /// malformed (what came before the fault is kept).
  bool Input(std::span<const std::uint8_t> data, bool ack_nodelay);
  /// Sends what is due at `now_ms` (acknowledgements only, or everything).
  void Flush(bool ack_only = false);
  void Update(std::uint32_t now_ms);
  /// The clock `Input` and `Flush` go by.
  void SetNow(std::uint32_t now_ms) { current_ = now_ms; }
  /// When `Update` should next run, at or after `now_ms`.
  std::uint32_t Check(std::uint32_t now_ms) const;

  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  void SetWndSize(int snd, int rcv);
  /// The largest datagram, `reserved` bytes for outer headers included.
  bool SetMtu(int mtu, int reserved);
  /// Segments waiting to be sent or acknowledged.
  std::size_t WaitSnd() const { return snd_buf_.size() + snd_queue_.size(); }
  std::uint32_t SndWnd() const { return snd_wnd_; }
  std::uint32_t Conv() const { return conv_; }
  std::size_t Mss() const { return mss_; }
  /// A segment was resent so often that the link counts as dead.
  bool Dead() const { return dead_; }

 private:
  struct Segment {
    std::uint32_t sn = 0, ts = 0, frg = 0;
    std::uint32_t resendts = 0, rto = 0, fastack = 0, xmit = 0;
    std::vector<std::uint8_t> data;
  };
  std::uint16_t WndUnused() const;
  void Append(std::uint8_t cmd, std::uint32_t frg, std::uint32_t ts, std::uint32_t sn,
              std::span<const std::uint8_t> data);
  void Emit();
  void UpdateAck(std::int32_t rtt);
  void ShrinkBuf();
  void ParseAck(std::uint32_t sn);
  void ParseUna(std::uint32_t una);
  void ParseFastack(std::uint32_t sn, std::uint32_t ts);
  void ParseData(std::uint32_t sn, std::uint32_t frg, std::uint32_t ts, std::span<const std::uint8_t> data);
  void MoveReady();

  std::uint32_t conv_;
  Output output_;
  std::uint32_t mtu_ = 1400, mss_ = 1400 - kKcpOverhead, reserved_ = 0;
  std::uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  std::uint32_t ssthresh_ = 2;
  std::int32_t rx_rttval_ = 0, rx_srtt_ = 0, rx_rto_ = 200, rx_minrto_ = 100;
  std::uint32_t snd_wnd_ = 32, rcv_wnd_ = 128, rmt_wnd_ = 128, cwnd_ = 0, incr_ = 0, probe_ = 0;
  std::uint32_t interval_ = 100, ts_flush_ = 100;
  std::uint32_t nodelay_ = 0, updated_ = 0, ts_probe_ = 0, probe_wait_ = 0;
  std::uint32_t current_ = 0;
  std::uint32_t fastresend_ = 0, fastlimit_ = 5;
  bool nocwnd_ = false, dead_ = false;
  std::deque<Segment> snd_queue_, rcv_queue_;
  std::deque<Segment> snd_buf_, rcv_buf_;
  std::size_t rcv_head_off_ = 0;  // bytes of rcv_queue_.front() already read
  std::size_t readable_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> acklist_;
  std::vector<std::uint8_t> buffer_;  // the datagram being filled
};

}  // namespace zentra::transport::kcptun
