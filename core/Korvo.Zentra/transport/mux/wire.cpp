// The session layer's wire codec: requests, answers, padding and UDP framing.
#include <algorithm>
#include <cstring>
#include <random>

#include "common/net/read_full.h"
#include "transport/mux/mux.h"
#include "transport/mux/streams.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::mux {

namespace {

// Most significant byte first: 0x01 0x02 gives 258. The caller makes sure that two bytes are
// there.
std::uint16_t WireBe16(const std::byte* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned>(p[0]) << 8 | static_cast<unsigned>(p[1]));
}
void WirePutBe16(std::vector<std::byte>& out, std::uint16_t v) {
  out.push_back(static_cast<std::byte>(v >> 8));
  out.push_back(static_cast<std::byte>(v));
}

// One generator per thread, seeded on first use, so no lock is needed. Fetch it anew after a
// `co_await` instead of keeping the reference, as a coroutine may resume on another thread.
std::mt19937& WireRng() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng;
}

}  // namespace

// The match is exact, case included. An empty name selects h2mux.
Result<Protocol> ParseProtocol(std::string_view name) {
  if (name == "smux") return Protocol::kSmux;
  if (name == "yamux") return Protocol::kYamux;
  if (name.empty() || name == "h2mux") return Protocol::kH2Mux;
  return Fail(Error("unknown protocol: " + std::string(name)));
}

// Version 0 is just two bytes. Version 1 adds a flag, a 16-bit length and the padding: 300 bytes
// of `pad` give 1, protocol, 1, 0x01 0x2C and the padding, 305 bytes in all. `pad` must not exceed
// 65535 bytes, since the length is cut to 16 bits while the bytes are all appended.
std::vector<std::byte> SessionRequest(Protocol p, bool padding, std::span<const std::byte> pad) {
  if (!padding) return {std::byte{0}, static_cast<std::byte>(p)};
  std::vector<std::byte> out{std::byte{1}, static_cast<std::byte>(p), std::byte{1}};
  WirePutBe16(out, static_cast<std::uint16_t>(pad.size()));
  out.insert(out.end(), pad.begin(), pad.end());
  return out;
}

// Reads exactly the request and nothing beyond it, because the next byte already belongs to the
// session or to the first padded record.
Task<Result<SessionHello>> ReadSessionRequest(net::Conn& c) {
  std::byte h[2];
  if (auto r = co_await net::ReadFull(c, h); !r) co_return Fail(r.error());
  const auto version = static_cast<std::uint8_t>(h[0]);
  const auto protocol = static_cast<std::uint8_t>(h[1]);
  // Checked before the cast, so `hello.protocol` only holds one of the values 0 to 2.
  if (version > 1 || protocol > 2) co_return Fail(ErrBadSessionRequest);
  SessionHello hello{static_cast<Protocol>(protocol), false};
  if (version == 0) co_return hello;
  std::byte flag[1];
  if (auto r = co_await net::ReadFull(c, flag); !r) co_return Fail(r.error());
  // Version 1 with a zero flag is valid: it means no padding, and no length field follows.
  if (flag[0] == std::byte{0}) co_return hello;
  if (flag[0] != std::byte{1}) co_return Fail(ErrBadSessionRequest);
  hello.padding = true;
  std::byte len[2];
  if (auto r = co_await net::ReadFull(c, len); !r) co_return Fail(r.error());
  // At most 65535 bytes, skipped in pieces.
  std::byte skip[1024];
  // The padding has to be consumed even though its content is ignored. The largest length, 65535,
  // takes 64 reads: 63 of 1024 bytes and one of 1023.
  for (std::size_t left = WireBe16(len); left > 0;) {
    const auto n = std::min(left, sizeof skip);
    if (auto r = co_await net::ReadFull(c, std::span(skip, n)); !r) co_return Fail(r.error());
    left -= n;
  }
  co_return hello;
}

namespace {

// Hides sizes at the start of a connection. In each direction the first `kPaddedRecords` records
// are framed as data length, padding length, data, padding; after them bytes pass through
// unframed. The two directions count separately, and both ends must use the same limit, or one
// would take raw bytes for a header.
class PaddingConn final : public net::Conn, public net::Wrapper {
 public:
  explicit PaddingConn(net::ConnPtr inner) : inner_(std::move(inner)) {}

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    // An empty view returns at once, so it neither waits nor consumes a record.
    if (into.empty()) co_return 0;
    // A loop because a record may carry no data, only padding. Returning 0 for it could be taken
    // for the end of the stream, so the next record is read instead.
    while (pending_off_ == pending_.size()) {
      if (read_records_ >= kPaddedRecords) co_return co_await inner_->Read(into);
      std::byte h[4];
      // An end of stream here, between records, is passed on as it is; once the header has been
      // read, an end means a cut record and is reported as unexpected.
      if (auto r = co_await net::ReadFull(*inner_, h); !r) co_return Fail(r.error());
      ++read_records_;
      pending_.resize(WireBe16(h));
      pending_off_ = 0;
      if (auto r = co_await net::ReadFull(*inner_, pending_); !r)
        co_return Fail(r.error().Is(net::ErrEof) ? net::ErrUnexpectedEOF : r.error());
      std::byte skip[1024];
      // The padding is skipped before any data is handed out, so the carrier stands at the next
      // header when `pending_` runs empty.
      for (std::size_t left = WireBe16(h + 2); left > 0;) {
        const auto n = std::min(left, sizeof skip);
        if (auto r = co_await net::ReadFull(*inner_, std::span(skip, n)); !r)
          co_return Fail(r.error().Is(net::ErrEof) ? net::ErrUnexpectedEOF : r.error());
        left -= n;
      }
    }
    // What does not fit stays for later calls: a record of 1000 bytes read with a view of 400
    // comes out as 400, 400 and 200.
    const auto n = std::min(into.size(), pending_.size() - pending_off_);
    std::memcpy(into.data(), pending_.data() + pending_off_, n);
    pending_off_ += n;
    co_return n;
  }

  // Splits `from` into records until the padded count is used up, then sends the rest raw in one
  // write. An empty `from` sends nothing and uses up no record.
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    std::size_t off = 0;
    while (off < from.size() && write_records_ < kPaddedRecords) {
      // The length field has 16 bits, so 70000 bytes become records of 65535 and 4465 if the count
      // still allows two.
      const auto n = std::min<std::size_t>(from.size() - off, 65535);
      std::uniform_int_distribution<int> d(256, 767);
      // Fills data plus padding up to a random total of 256 to 767 bytes. With 100 bytes of data
      // and a draw of 500 the padding is 400; with 1000 bytes of data it is 0.
      const auto pad = static_cast<std::size_t>(std::max<int>(0, d(WireRng()) - static_cast<int>(n)));
      std::vector<std::byte> rec;
      rec.reserve(4 + n + pad);
      WirePutBe16(rec, static_cast<std::uint16_t>(n));
      WirePutBe16(rec, static_cast<std::uint16_t>(pad));
      rec.insert(rec.end(), from.begin() + off, from.begin() + off + n);
      for (std::size_t i = 0; i < pad; ++i) rec.push_back(static_cast<std::byte>(WireRng()()));
      // Header, data and padding go down as one buffer, so they reach the inner connection in a
      // single write.
      if (auto w = co_await inner_->Write(rec); !w) co_return Fail(w.error());
      ++write_records_;
      off += n;
    }
    if (off < from.size())
      if (auto w = co_await inner_->Write(from.subspan(off)); !w) co_return Fail(w.error());
    co_return from.size();
  }

  Result<void> Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(net::Deadline at) override { return inner_->SetDeadline(at); }
  Result<void> SetReadDeadline(net::Deadline at) override { return inner_->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(net::Deadline at) override { return inner_->SetWriteDeadline(at); }
  net::Layer* Upstream() const override { return inner_.get(); }

 private:
  net::ConnPtr inner_;
  // Data of the current record; the part before `pending_off_` has been handed out. Offset equal
  // to size means empty, which is also the starting state.
  std::vector<std::byte> pending_;
  std::size_t pending_off_ = 0;
  int read_records_ = 0;
  int write_records_ = 0;
};

}  // namespace

net::ConnPtr NewPaddingConn(net::ConnPtr inner) { return std::make_unique<PaddingConn>(std::move(inner)); }

std::vector<std::byte> SocksAddrBytes(const SocksAddr& a) {
  std::vector<std::byte> out;
  if (a.IsIP()) {
    // An IPv4 address mapped into IPv6 is sent in the short IPv4 form.
    const auto ip = a.addr.Unmap();
    if (ip.Is4()) {
      out.push_back(std::byte{1});
      for (auto b : ip.As4()) out.push_back(static_cast<std::byte>(b));
    } else {
      out.push_back(std::byte{4});
      for (auto b : ip.As16()) out.push_back(static_cast<std::byte>(b));
    }
  } else {
    // The name's length has to fit one byte, so longer names are cut to 255 bytes.
    const auto name = a.fqdn.substr(0, 255);
    out.push_back(std::byte{3});
    out.push_back(static_cast<std::byte>(name.size()));
    for (char ch : name) out.push_back(static_cast<std::byte>(ch));
  }
  WirePutBe16(out, a.port);
  return out;
}

// Gives the address and the number of bytes it took. Bytes after the address are allowed and left
// to the caller; a short buffer or an unknown type gives nullopt.
std::optional<std::pair<SocksAddr, std::size_t>> ParseSocksAddr(std::span<const std::byte> b) {
  if (b.empty()) return std::nullopt;
  const auto type = static_cast<std::uint8_t>(b[0]);
  std::size_t host_len = 0, at = 1;
  if (type == 1) {
    host_len = 4;
  } else if (type == 4) {
    host_len = 16;
  } else if (type == 3) {
    if (b.size() < 2) return std::nullopt;
    host_len = static_cast<std::uint8_t>(b[1]);
    at = 2;
  } else {
    return std::nullopt;
  }
  // Covers host and port together, so the reads below need no further checks. The sum is at most 2
  // + 255 + 2 and cannot overflow.
  if (b.size() < at + host_len + 2) return std::nullopt;
  const auto port = WireBe16(b.data() + at + host_len);
  SocksAddr a;
  if (type == 3) {
    a = SocksAddr::FromFqdn(std::string(reinterpret_cast<const char*>(b.data() + at), host_len), port);
  } else if (type == 1) {
    std::array<std::uint8_t, 4> v4;
    std::memcpy(v4.data(), b.data() + 1, 4);
    a = SocksAddr::FromIP(common::netip::Addr::From4(v4), port);
  } else {
    std::array<std::uint8_t, 16> v6;
    std::memcpy(v6.data(), b.data() + 1, 16);
    a = SocksAddr::FromIP(common::netip::Addr::From16(v6), port);
  }
  return std::make_pair(std::move(a), at + host_len + 2);
}

// The length depends on the type, and reading too far would swallow bytes of what follows. Two
// bytes are always present and are enough to tell the rest: the second is a name's length or the
// first byte of an IP address.
Task<Result<SocksAddr>> ReadSocksAddr(net::Conn& c) {
  std::byte buf[2 + 255 + 2];
  if (auto r = co_await net::ReadFull(c, std::span(buf, 2)); !r) co_return Fail(r.error());
  const auto type = static_cast<std::uint8_t>(buf[0]);
  std::size_t rest = 0;
  // One address byte is already in `buf`, hence the minus one: IPv4 needs 4 + 2 - 1 = 5 more, 7 in
  // total. A name needs its length plus the port, at most 257 more, which just fills `buf`.
  if (type == 1) rest = 4 + 2 - 1;
  else if (type == 4) rest = 16 + 2 - 1;
  else if (type == 3) rest = static_cast<std::uint8_t>(buf[1]) + 2;
  else co_return Fail(ErrBadStreamRequest);
  if (auto r = co_await net::ReadFull(c, std::span(buf + 2, rest)); !r)
    co_return Fail(r.error().Is(net::ErrEof) ? net::ErrUnexpectedEOF : r.error());
  auto a = ParseSocksAddr(std::span(buf, 2 + rest));
  if (!a) co_return Fail(ErrBadStreamRequest);
  co_return std::move(a->first);
}

// The flags, then the destination in the form of `SocksAddrBytes`; `ReadStreamRequest` is its
// counterpart.
std::vector<std::byte> StreamRequest(std::uint16_t flags, const SocksAddr& destination) {
  std::vector<std::byte> out;
  WirePutBe16(out, flags);
  const auto a = SocksAddrBytes(destination);
  out.insert(out.end(), a.begin(), a.end());
  return out;
}

Task<Result<StreamHello>> ReadStreamRequest(net::Conn& c) {
  std::byte f[2];
  if (auto r = co_await net::ReadFull(c, f); !r) co_return Fail(r.error());
  StreamHello hello;
  // Taken as received, unknown bits included; the server tests the bits it cares about.
  hello.flags = WireBe16(f);
  auto a = co_await ReadSocksAddr(c);
  if (!a) co_return Fail(a.error());
  hello.destination = std::move(*a);
  co_return hello;
}

// Success is a single 0 byte. An error is 1, the text's length as a varint and the text, cut to
// the limit that `ReadStreamAnswer` enforces.
std::vector<std::byte> StreamAnswer(const std::optional<Error>& err) {
  if (!err) return {std::byte{0}};
  std::string text = err->Text().substr(0, kMaxStatusText);
  std::vector<std::byte> out{std::byte{1}};
  // Seven bits per byte, lowest first, with the top bit set while more follow: a length of 300 is
  // written as AC 02. An empty text still gets its one zero byte.
  for (std::size_t v = text.size();; v >>= 7) {
    if (v < 0x80) {
      out.push_back(static_cast<std::byte>(v));
      break;
    }
    out.push_back(static_cast<std::byte>((v & 0x7f) | 0x80));
  }
  for (char ch : text) out.push_back(static_cast<std::byte>(ch));
  return out;
}

// An error sent by the peer comes back as a failure with the peer's text, through the same path as
// a failed read.
Task<Result<void>> ReadStreamAnswer(net::Conn& c) {
  std::byte st[1];
  if (auto r = co_await net::ReadFull(c, st); !r) co_return Fail(r.error());
  if (st[0] == std::byte{0}) co_return Result<void>{};
  if (st[0] != std::byte{1}) co_return Fail(ErrBadStreamRequest);
  std::size_t len = 0;
  for (int shift = 0;; shift += 7) {
    std::byte b[1];
    if (auto r = co_await net::ReadFull(c, b); !r) co_return Fail(r.error());
    len |= static_cast<std::size_t>(static_cast<std::uint8_t>(b[0]) & 0x7f) << shift;
    if ((static_cast<std::uint8_t>(b[0]) & 0x80) == 0) break;
    // Reached only when another byte is due. A fifth byte, at shift 28, is accepted only if it is
    // the last, which bounds both the loop and the shift.
    if (shift > 21) co_return Fail(ErrBadStreamRequest);
  }
  // Checked before the text is allocated, so the peer's length cannot ask for more than the limit.
  if (len > kMaxStatusText) co_return Fail(ErrBadStreamRequest);
  std::string text(len, '\0');
  if (auto r = co_await net::ReadFull(c, std::as_writable_bytes(std::span(text))); !r) co_return Fail(r.error());
  co_return Fail(Error(std::move(text)));
}

// A null `to` leaves the address out, for streams whose two ends already agreed on one
// destination. The payload must fit the 16-bit length; a larger one fails and is not split.
Result<std::vector<std::byte>> PacketFrame(std::span<const std::byte> payload, const SocksAddr* to) {
  if (payload.size() > 65535) return Fail(ErrPacketTooLarge);
  std::vector<std::byte> out;
  if (to) out = SocksAddrBytes(*to);
  WirePutBe16(out, static_cast<std::uint16_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

namespace {

// A client stream: the request went out at open; the first read takes the
// answer first.
class ClientStream final : public net::Conn, public net::Wrapper, public net::HalfCloser {
 public:
  explicit ClientStream(net::ConnPtr raw) : inner_(std::move(raw)) {}

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    // A failed answer is final: part of it may be consumed already, so later reads repeat the
    // stored error and do not parse from the middle.
    if (answer_err_) co_return Fail(*answer_err_);
    if (!answered_) {
      auto a = co_await ReadStreamAnswer(*inner_);
      if (!a) {
        answer_err_ = a.error().Is(net::ErrEof) ? net::ErrUnexpectedEOF : a.error();
        co_return Fail(*answer_err_);
      }
      answered_ = true;
    }
    co_return co_await inner_->Read(into);
  }
  // Does not wait for the answer, so data can follow the request at once; a refusal shows up in
  // `Read`.
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override { return inner_->Write(from); }
  Result<void> Close() override { return inner_->Close(); }
  Result<void> CloseWrite() override {
    // If the inner stream cannot close one side, this does nothing and still reports success.
    if (auto* h = dynamic_cast<net::HalfCloser*>(inner_.get())) return h->CloseWrite();
    return {};
  }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(net::Deadline at) override { return inner_->SetDeadline(at); }
  Result<void> SetReadDeadline(net::Deadline at) override { return inner_->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(net::Deadline at) override { return inner_->SetWriteDeadline(at); }
  net::Layer* Upstream() const override { return inner_.get(); }

 private:
  net::ConnPtr inner_;
  bool answered_ = false;
  std::optional<Error> answer_err_;
};

}  // namespace

// The flags and the destination are not used, as the request has already been sent when the stream
// is wrapped.
net::ConnPtr NewClientStream(net::ConnPtr raw, std::uint16_t, SocksAddr) {
  return std::make_unique<ClientStream>(std::move(raw));
}

// UDP packets in a stream: each packet [address ‖] length ‖ payload.
class StreamPacketConn final : public net::PacketConn, public net::Wrapper {
 public:
  StreamPacketConn(net::ConnPtr stream, bool addressed, SocksAddr fixed)
      : stream_(std::move(stream)), addressed_(addressed), fixed_(std::move(fixed)) {}

  // Reads one whole frame per call. Calls must not overlap, since each relies on the stream
  // standing at the start of a frame. A length of 0 is a valid empty packet, not the end.
  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override {
    net::Received got;
    SocksAddr from = fixed_;
    if (addressed_) {
      auto a = co_await ReadSocksAddr(*stream_);
      if (!a) co_return Fail(a.error());
      from = std::move(*a);
    }
    std::byte l[2];
    if (auto r = co_await net::ReadFull(*stream_, l); !r) co_return Fail(r.error());
    const std::size_t len = WireBe16(l);
    // A packet of 1500 bytes read into a view of 1000 keeps 1000 and drops 500, and `size` reports
    // 1000. The rest must still be read, or the next call would take payload for a header.
    const auto keep = std::min(len, into.size());
    if (auto r = co_await net::ReadFull(*stream_, into.first(keep)); !r) co_return Fail(r.error());
    // What does not fit the caller's view is read and dropped.
    std::byte skip[1024];
    for (std::size_t left = len - keep; left > 0;) {
      const auto n = std::min(left, sizeof skip);
      if (auto r = co_await net::ReadFull(*stream_, std::span(skip, n)); !r) co_return Fail(r.error());
      left -= n;
    }
    got.size = keep;
    got.from = from.ToAddr("udp");
    co_return got;
  }
  // Without `addressed_` the target `to` is not sent, and the packet goes to the stream's fixed
  // destination.
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr& to) override {
    const auto dest = SocksAddr::FromAddr(to);
    auto frame = PacketFrame(from, addressed_ ? &dest : nullptr);
    if (!frame) co_return Fail(frame.error());
    if (auto w = co_await stream_->Write(*frame); !w) co_return Fail(w.error());
    co_return from.size();
  }
  Result<void> Close() override { return stream_->Close(); }
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  Result<void> SetDeadline(net::Deadline at) override { return stream_->SetDeadline(at); }
  Result<void> SetReadDeadline(net::Deadline at) override { return stream_->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(net::Deadline at) override { return stream_->SetWriteDeadline(at); }
  net::Layer* Upstream() const override { return stream_.get(); }

 private:
  net::ConnPtr stream_;
  bool addressed_;
  SocksAddr fixed_;
};

// Every packet carries its address here, so the empty `fixed` is always replaced before `ReadFrom`
// reports it.
net::PacketConnPtr NewClientPacketConn(net::ConnPtr stream) {
  return std::make_unique<StreamPacketConn>(std::move(stream), true, SocksAddr{});
}

net::PacketConnPtr NewStreamPacketConn(net::ConnPtr stream, bool addressed, SocksAddr fixed) {
  return std::make_unique<StreamPacketConn>(std::move(stream), addressed, std::move(fixed));
}

}  // namespace zentra::transport::mux
