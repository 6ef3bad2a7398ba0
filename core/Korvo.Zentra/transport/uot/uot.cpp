/*
 * Carries datagrams over a byte stream by framing each with a length and, unless the peer is
 * fixed, an address. NewClientConn and NewServerConn only choose how a UotConn is set up; the same
 * class then reads and writes for both ends. Its writes use EncodePacket and its reads use
 * ReadAddr, so the two must agree on the layout byte for byte. Since the stream has no packet
 * boundaries, each read has to consume exactly one frame. On a server, a version 2 request is read
 * with ReadRequest before the connection is made.
 */
#include "transport/uot/uot.h"

#include <cstring>
#include <optional>

#include "common/coro/semaphore.h"
#include "common/net/read_full.h"
#include "common/netip/addr.h"

namespace zentra::transport::uot {
namespace {

namespace packet = common::net::packet;

constexpr std::uint8_t kTypeIPv4 = 0, kTypeIPv6 = 1, kTypeDomain = 2;

// `into` is only viewed, so the buffer must live until the returned task has finished.
Task<Result<void>> UotReadFull(net::Conn& c, std::span<std::uint8_t> into) {
  return net::ReadFull(c, std::as_writable_bytes(into));
}

// The datagram form of one stream.
class UotConn final : public packet::EnhancePacketConn {
 public:
  // `connect` set: bare length-prefixed payloads to and from it.
  // `lazy` set: the request goes in front of the first datagram.
  UotConn(net::ConnPtr stream, std::optional<net::Addr> connect, std::optional<Request> lazy)
      : stream_(std::move(stream)), connect_(std::move(connect)), lazy_(std::move(lazy)) {}

  // Reads the address (or takes the fixed one), then the length, then the payload. Nothing here
  // serialises readers, so one call has to finish before the next starts, or the two would split a
  // frame between them.
  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override {
    net::Addr from;
    if (connect_) {
      from = *connect_;
    } else {
      auto a = co_await ReadAddr(*stream_);
      if (!a) co_return Fail(a.error());
      from = std::move(*a);
    }
    std::uint8_t len[2];
    if (auto r = co_await UotReadFull(*stream_, len); !r) co_return Fail(r.error());
    // The length is big-endian: the bytes 0x04 0x92 give 1170.
    const std::size_t n = static_cast<std::size_t>(len[0] << 8 | len[1]);
    const std::size_t keep = std::min(n, into.size());
    if (keep > 0) {
      if (auto r = co_await net::ReadFull(*stream_, into.first(keep)); !r) co_return Fail(r.error());
    }
    // A datagram longer than the caller's view is cut, as a socket cuts it.
    std::byte sink[512];
    // The rest must still be read, or the next call would take leftover payload for an address or
    // a length. For 2000 bytes into a view of 1000, this drains 512 and then 488.
    for (std::size_t left = n - keep; left > 0;) {
      const std::size_t take = std::min(left, sizeof sink);
      if (auto r = co_await net::ReadFull(*stream_, std::span(sink, take)); !r) co_return Fail(r.error());
      left -= take;
    }
    co_return net::Received{keep, std::move(from)};
  }

  Task<packet::WaitRead> WaitReadFrom() override { return packet::WaitReadWithReadFrom(*this); }

  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr& to) override {
    // A larger size would not fit the two length bytes; 65536 would be written as 0.
    if (from.size() > kMaxPayload) co_return Fail(ErrPacketTooLarge);
    std::vector<std::uint8_t> out;
    // The peer is fixed in this form, so `to` is ignored.
    if (connect_) {
      out.resize(2 + from.size());
      out[0] = static_cast<std::uint8_t>(from.size() >> 8);
      out[1] = static_cast<std::uint8_t>(from.size());
      if (!from.empty()) std::memcpy(out.data() + 2, from.data(), from.size());
    } else {
      auto p = EncodePacket(from, to);
      if (!p) co_return Fail(p.error());
      out = std::move(*p);
    }
    // Taken before lazy_ is looked at, so that of several concurrent writers just one sends the
    // request, and its bytes come first on the stream. The failure returns above come before this
    // point and so hold no permit.
    co_await writing_.Acquire();
    if (lazy_) {
      auto head = EncodeRequest(*lazy_);
      out.insert(out.begin(), head.begin(), head.end());
      lazy_.reset();
    }
    auto w = co_await stream_->Write(std::as_bytes(std::span(out)));
    // Released before the result is examined, so a failed write does not block later writers.
    writing_.Release();
    if (!w) co_return Fail(w.error());
    // Reports the payload size, without the frame header or the request.
    co_return from.size();
  }

  Result<void> Close() override { return stream_->Close(); }
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  Result<void> SetDeadline(net::Deadline at) override { return stream_->SetDeadline(at); }
  Result<void> SetReadDeadline(net::Deadline at) override { return stream_->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(net::Deadline at) override { return stream_->SetWriteDeadline(at); }

 private:
  net::ConnPtr stream_;
  // When set, frames carry no address in either direction, and reads report this one as the
  // source.
  std::optional<net::Addr> connect_;
  // Holds the request until the first write takes it; empty from then on.
  std::optional<Request> lazy_;
  common::coro::Semaphore writing_{1};
};

}  // namespace

Result<std::vector<std::uint8_t>> EncodeAddr(const net::Addr& a) {
  std::vector<std::uint8_t> out;
  if (auto ip = common::netip::ParseAddr(a.host)) {
    // An IPv4-mapped IPv6 address goes out in the four-byte form, as ReadAddr also unmaps what it
    // receives.
    const auto u = ip->Unmap();
    if (u.Is4()) {
      out.push_back(kTypeIPv4);
      out.insert(out.end(), u.data(), u.data() + 4);
    } else {
      out.push_back(kTypeIPv6);
      const auto b = u.As16();
      out.insert(out.end(), b.begin(), b.end());
    }
  } else {
    // The length has to fit one byte, and ReadAddr refuses a length of zero.
    if (a.host.empty() || a.host.size() > 255) return Fail(ErrBadAddress);
    out.push_back(kTypeDomain);
    out.push_back(static_cast<std::uint8_t>(a.host.size()));
    out.insert(out.end(), a.host.begin(), a.host.end());
  }
  out.push_back(static_cast<std::uint8_t>(a.port >> 8));
  out.push_back(static_cast<std::uint8_t>(a.port));
  return out;
}

std::vector<std::uint8_t> EncodeRequest(const Request& r) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(r.is_connect ? 1 : 0)};
  auto a = EncodeAddr(r.destination);
  if (a) out.insert(out.end(), a->begin(), a->end());
  return out;
}

// Appends to the buffer EncodeAddr returns. A payload of 5 bytes to an IPv4 address takes 7 + 2 +
// 5 = 14 bytes.
Result<std::vector<std::uint8_t>> EncodePacket(std::span<const std::byte> payload, const net::Addr& addr) {
  if (payload.size() > kMaxPayload) return Fail(ErrPacketTooLarge);
  auto out = EncodeAddr(addr);
  if (!out) return Fail(out.error());
  out->push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  out->push_back(static_cast<std::uint8_t>(payload.size()));
  const auto* p = reinterpret_cast<const std::uint8_t*>(payload.data());
  out->insert(out->end(), p, p + payload.size());
  return out;
}

// Asks for exact sizes field by field, so no byte after the port is consumed; what follows belongs
// to the length or the payload.
Task<Result<net::Addr>> ReadAddr(net::Conn& c) {
  std::uint8_t type = 0;
  if (auto r = co_await UotReadFull(c, std::span(&type, 1)); !r) co_return Fail(r.error());
  net::Addr a{"udp", "", 0};
  switch (type) {
    case kTypeIPv4: {
      std::uint8_t b[4];
      if (auto r = co_await UotReadFull(c, b); !r) co_return Fail(r.error());
      a.host = common::netip::Addr::From4({b[0], b[1], b[2], b[3]}).String();
      break;
    }
    case kTypeIPv6: {
      std::array<std::uint8_t, 16> b{};
      if (auto r = co_await UotReadFull(c, b); !r) co_return Fail(r.error());
      a.host = common::netip::Addr::From16(b).Unmap().String();
      break;
    }
    case kTypeDomain: {
      std::uint8_t n = 0;
      if (auto r = co_await UotReadFull(c, std::span(&n, 1)); !r) co_return Fail(r.error());
      if (n == 0) co_return Fail(ErrBadAddress);
      std::string name(n, '\0');
      if (auto r = co_await UotReadFull(c, std::span(reinterpret_cast<std::uint8_t*>(name.data()), n)); !r) {
        co_return Fail(r.error());
      }
      a.host = std::move(name);
      break;
    }
    // The size of an unknown form cannot be told, so the start of the next field cannot be found
    // either.
    default: co_return Fail(ErrBadAddressType);
  }
  std::uint8_t port[2];
  if (auto r = co_await UotReadFull(c, port); !r) co_return Fail(r.error());
  a.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
  co_return a;
}

Task<Result<Request>> ReadRequest(net::Conn& c) {
  std::uint8_t flag = 0;
  if (auto r = co_await UotReadFull(c, std::span(&flag, 1)); !r) co_return Fail(r.error());
  auto a = co_await ReadAddr(c);
  if (!a) co_return Fail(a.error());
  // Any nonzero flag counts as connect, although EncodeRequest writes just 0 or 1.
  co_return Request{flag != 0, std::move(*a)};
}

net::packet::EnhancePacketConnPtr NewClientConn(net::ConnPtr stream, int version, net::Addr destination) {
  std::optional<Request> lazy;
  // Other versions send no request, and `destination` is then dropped, as each write names its
  // own.
  if (version == 2) lazy = Request{false, std::move(destination)};
  return std::make_unique<UotConn>(std::move(stream), std::nullopt, std::move(lazy));
}

net::packet::EnhancePacketConnPtr NewServerConn(net::ConnPtr stream, const Request* request) {
  std::optional<net::Addr> connect;
  // The destination is copied, so `request` need not outlive this call. A null request and one
  // without connect give the same framing, with an address in each packet.
  if (request != nullptr && request->is_connect) connect = request->destination;
  return std::make_unique<UotConn>(std::move(stream), std::move(connect), std::nullopt);
}

}  // namespace zentra::transport::uot
