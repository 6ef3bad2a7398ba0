/*
 * Carries a UDP session over one stream connection by putting each datagram in a length-prefixed
 * frame, for both the client and the server end. XudpFrame builds the new and keep frames, and
 * ReadFrame parses what arrives at either end. On the client, the first write sends a new frame
 * and later ones keep frames, while reads turn frames back into datagrams with a source. On the
 * server, one coroutine sends arriving datagrams out and another frames the replies; a shared
 * flag, and closing the connections, makes each stop when the other does.
 */
#include "transport/xudp/xudp.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/detached.hpp>

#include "common/coro/asio.h"
#include "common/net/read_full.h"
#include "common/utils/map_hash.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::xudp {

namespace {

void XudpPut16(std::vector<std::byte>& out, std::uint16_t v) {
  out.push_back(static_cast<std::byte>(v >> 8));
  out.push_back(static_cast<std::byte>(v));
}
std::uint16_t XudpGet16(const std::byte* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned>(p[0]) << 8 | static_cast<unsigned>(p[1]));
}

// network ‖ port ‖ address type ‖ address, with the Mux.Cool address types
// (1 IPv4, 2 domain, 3 IPv6).
Result<void> XudpPutAddress(std::vector<std::byte>& out, const SocksAddr& a) {
  out.push_back(static_cast<std::byte>(kNetworkUDP));
  XudpPut16(out, a.port);
  if (a.IsIP()) {
    // An IPv4-mapped IPv6 address is unmapped first, so it travels as type 1 with 4 bytes rather
    // than type 3 with 16.
    const auto ip = a.addr.Unmap();
    if (ip.Is4()) {
      out.push_back(std::byte{1});
      for (auto b : ip.As4()) out.push_back(static_cast<std::byte>(b));
    } else {
      out.push_back(std::byte{3});
      for (auto b : ip.As16()) out.push_back(static_cast<std::byte>(b));
    }
    return {};
  }
  // The length goes out in one byte, so 255 is the longest name. `out` already holds the network
  // and port here, so a caller must drop it on failure, as XudpFrame does.
  if (a.fqdn.empty() || a.fqdn.size() > 255) return Fail(ErrBadAddress);
  out.push_back(std::byte{2});
  out.push_back(static_cast<std::byte>(a.fqdn.size()));
  for (char ch : a.fqdn) out.push_back(static_cast<std::byte>(ch));
  return {};
}

// The address part of metadata (after the four fixed bytes): network, port,
// type, address; how many bytes it took.
std::optional<std::pair<SocksAddr, std::size_t>> XudpParseAddress(std::span<const std::byte> b) {
  // Offsets count from the network byte: 0 network, 1-2 port, 3 type, 4 onwards the address. Each
  // branch checks the size before it reads, so cut-off metadata gives nullopt and not a read past
  // the span.
  if (b.size() < 4) return std::nullopt;
  const auto port = XudpGet16(b.data() + 1);
  const auto type = static_cast<std::uint8_t>(b[3]);
  if (type == 1) {
    if (b.size() < 8) return std::nullopt;
    std::array<std::uint8_t, 4> v4;
    std::memcpy(v4.data(), b.data() + 4, 4);
    return std::make_pair(SocksAddr::FromIP(common::netip::Addr::From4(v4), port), std::size_t{8});
  }
  if (type == 3) {
    if (b.size() < 20) return std::nullopt;
    std::array<std::uint8_t, 16> v6;
    std::memcpy(v6.data(), b.data() + 4, 16);
    return std::make_pair(SocksAddr::FromIP(common::netip::Addr::From16(v6), port), std::size_t{20});
  }
  if (type == 2) {
    if (b.size() < 5) return std::nullopt;
    const std::size_t n = static_cast<std::uint8_t>(b[4]);
    if (b.size() < 5 + n) return std::nullopt;
    return std::make_pair(SocksAddr::Parse(std::string_view(reinterpret_cast<const char*>(b.data() + 5), n), port),
                          5 + n);
  }
  return std::nullopt;
}

// The metadata is built apart from the frame because its length, which goes out first, depends on
// the address. A null `to` or `id` leaves that part out: IPv4 with an id makes 4 + 8 + 8 = 20
// bytes of metadata, neither makes 4.
Result<std::vector<std::byte>> XudpFrame(std::uint8_t status, const SocksAddr* to, const GlobalID* id,
                                         std::span<const std::byte> payload) {
  // The data length field has 16 bits; a larger payload would wrap, 65536 becoming 0, and the
  // reader would lose its place in the stream.
  if (payload.size() > 65535) return Fail(ErrPacketTooLarge);
  std::vector<std::byte> meta;
  XudpPut16(meta, 0);  // session 0
  meta.push_back(static_cast<std::byte>(status));
  meta.push_back(static_cast<std::byte>(kOptionData));
  if (to)
    if (auto r = XudpPutAddress(meta, *to); !r) return Fail(r.error());
  if (id)
    for (auto b : *id) meta.push_back(static_cast<std::byte>(b));
  std::vector<std::byte> out;
  out.reserve(2 + meta.size() + 2 + payload.size());
  XudpPut16(out, static_cast<std::uint16_t>(meta.size()));
  out.insert(out.end(), meta.begin(), meta.end());
  XudpPut16(out, static_cast<std::uint16_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace

GlobalID GlobalIDOf(std::string_view source_address) {
  GlobalID id{};
  if (source_address.empty()) return id;
  const auto h = common::utils::MapHash(source_address);
  for (int i = 0; i < 8; ++i) id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h >> (8 * i));
  return id;
}

Result<std::vector<std::byte>> NewFrame(const SocksAddr& to, const GlobalID& id, std::span<const std::byte> payload) {
  return XudpFrame(kStatusNew, &to, &id, payload);
}

Result<std::vector<std::byte>> KeepFrame(const SocksAddr* to, std::span<const std::byte> payload) {
  return XudpFrame(kStatusKeep, to, nullptr, payload);
}

std::vector<std::byte> EndFrame() {
  return {std::byte{0}, std::byte{4}, std::byte{0}, std::byte{0}, static_cast<std::byte>(kStatusEnd), std::byte{0}};
}

Task<Result<Frame>> ReadFrame(net::Conn& c) {
  std::byte len[2];
  // An end of stream here falls between frames and is passed on as it is; the later reads turn
  // ErrEof into ErrUnexpectedEOF, since by then a frame has begun.
  if (auto r = co_await net::ReadFull(c, len); !r) co_return Fail(r.error());
  const std::size_t meta_len = XudpGet16(len);
  // Checked before `meta` is filled: under 4 the fixed fields would be missing, and over
  // kMaxMetaLen the array would overflow. The longest metadata XudpFrame makes is 4 + 5 + 255 + 8
  // = 272 bytes.
  if (meta_len < 4 || meta_len > kMaxMetaLen) co_return Fail(ErrInvalidMetaLen);
  std::byte meta[kMaxMetaLen];
  if (auto r = co_await net::ReadFull(c, std::span(meta, meta_len)); !r)
    co_return Fail(r.error().Is(net::ErrEof) ? net::ErrUnexpectedEOF : r.error());
  Frame f;
  f.session = XudpGet16(meta);
  f.status = static_cast<std::uint8_t>(meta[2]);
  f.option = static_cast<std::uint8_t>(meta[3]);
  if (meta_len > 4 && (f.status == kStatusNew || f.status == kStatusKeep)) {
    auto a = XudpParseAddress(std::span(meta + 4, meta_len - 4));
    if (!a) co_return Fail(ErrBadAddress);
    f.address = std::move(a->first);
    f.network = static_cast<std::uint8_t>(meta[4]);
    const std::size_t used = 4 + a->second;
    // The id is optional and taken only when 8 bytes remain after the address. For IPv4 `used` is
    // 4 + 8 = 12, so the metadata must have at least 20 bytes.
    if (f.status == kStatusNew && meta_len >= used + 8) {
      GlobalID id;
      std::memcpy(id.data(), meta + used, 8);
      f.global_id = id;
    }
  }
  if (f.option & kOptionData) {
    if (auto r = co_await net::ReadFull(c, len); !r)
      co_return Fail(r.error().Is(net::ErrEof) ? net::ErrUnexpectedEOF : r.error());
    f.data.resize(XudpGet16(len));
    if (auto r = co_await net::ReadFull(c, f.data); !r)
      co_return Fail(r.error().Is(net::ErrEof) ? net::ErrUnexpectedEOF : r.error());
  }
  co_return f;
}

namespace {

class XudpPacketConn final : public net::PacketConn, public net::Wrapper {
 public:
  XudpPacketConn(net::ConnPtr stream, GlobalID id) : stream_(std::move(stream)), id_(id) {}
  ~XudpPacketConn() override { (void)Close(); }

  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override {
    while (true) {
      auto f = co_await ReadFrame(*stream_);
      if (!f) co_return Fail(f.error());
      if (f->status == kStatusEnd) co_return Fail(net::ErrEof);
      // ReadFrame has already taken the frame's data off the stream, so skipping one leaves the
      // next read at a frame boundary.
      if (f->session != 0 || f->status == kStatusKeepAlive || !(f->option & kOptionData)) continue;
      // A reply without an address comes from where the last one did (or
      // from the first destination).
      if (f->address) last_from_ = *f->address;
      net::Received got;
      // A datagram longer than the caller's buffer is cut to fit, and its remainder goes away with
      // the frame.
      got.size = std::min(into.size(), f->data.size());
      std::memcpy(into.data(), f->data.data(), got.size);
      got.from = last_from_.ToAddr("udp");
      co_return got;
    }
  }

  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr& to) override {
    if (closed_) co_return Fail(net::ErrClosed);
    const auto dest = SocksAddr::FromAddr(to);
    // If the frame cannot be built, opened_ stays false, so the next write still sends the new
    // frame with the id.
    auto frame = opened_ ? KeepFrame(&dest, from) : NewFrame(dest, id_, from);
    if (!frame) co_return Fail(frame.error());
    if (!opened_) {
      opened_ = true;
      // Gives replies without an address a source from the start; a port of 0 is taken to mean
      // that none is known yet.
      if (last_from_.port == 0) last_from_ = dest;
    }
    if (auto w = co_await stream_->Write(*frame); !w) co_return Fail(w.error());
    co_return from.size();
  }

  Result<void> Close() override {
    if (closed_) return {};
    closed_ = true;
    return stream_->Close();
  }
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  Result<void> SetDeadline(net::Deadline at) override { return stream_->SetDeadline(at); }
  Result<void> SetReadDeadline(net::Deadline at) override { return stream_->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(net::Deadline at) override { return stream_->SetWriteDeadline(at); }
  net::Layer* Upstream() const override { return stream_.get(); }

 private:
  net::ConnPtr stream_;
  GlobalID id_;
  SocksAddr last_from_;
  bool opened_ = false;
  bool closed_ = false;
};

}  // namespace

net::PacketConnPtr NewPacketConn(net::ConnPtr stream, GlobalID id) {
  return std::make_unique<XudpPacketConn>(std::move(stream), id);
}

namespace {

// Replies from `out` as keep frames with their sources.
Task<void> XudpServeReplies(std::shared_ptr<net::Conn> stream, std::shared_ptr<net::PacketConn> out,
                            std::shared_ptr<bool> done) {
  std::vector<std::byte> buf(65535);
  while (!*done) {
    auto r = co_await out->ReadFrom(buf);
    if (!r) break;
    const auto from = SocksAddr::FromAddr(r->from);
    auto frame = KeepFrame(&from, std::span(buf.data(), r->size));
    if (!frame) continue;
    if (!co_await stream->Write(*frame)) break;
  }
  *done = true;
  (void)stream->Close();
}

}  // namespace

Task<void> Serve(net::ConnPtr stream_in, net::PacketConnPtr out_in) {
  std::shared_ptr<net::Conn> stream(std::move(stream_in));
  std::shared_ptr<net::PacketConn> out(std::move(out_in));
  auto done = std::make_shared<bool>(false);
  auto ex = co_await asio::this_coro::executor;
  // From here the two directions run on their own. When the reply side ends it closes the stream,
  // which gets ReadFrame below to return; when this side ends, closing `out` does the same for a
  // waiting ReadFrom.
  asio::co_spawn(ex, XudpServeReplies(stream, out, done), asio::detached);
  std::optional<SocksAddr> last;
  while (!*done) {
    auto f = co_await ReadFrame(*stream);
    if (!f || f->status == kStatusEnd) break;
    if (f->session != 0 || !(f->option & kOptionData)) continue;
    // Kept across frames, since a keep frame may leave its address out. A domain is remembered
    // too, so frames without an address that follow it are dropped as well.
    if (f->address) last = f->address;
    if (!last || !last->IsIP()) continue;  // the server half sends to addresses only
    const auto to = last->ToAddr("udp");
    (void)co_await out->WriteTo(f->data, to);
  }
  *done = true;
  (void)out->Close();
  (void)stream->Close();
}

}  // namespace zentra::transport::xudp
