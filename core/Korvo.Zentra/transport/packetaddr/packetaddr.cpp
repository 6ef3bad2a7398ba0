/*
 * Puts an address in front of UDP datagrams and takes it off again, so one conversation can reach
 * many hosts. Encode and Decode convert single datagrams; PacketAddrConn applies them around an
 * inner connection, sending to the marker address and reporting the address found in the prefix as
 * the sender. Serve does the opposite at the far end with two loops, one decoding from `front` to
 * `out`, the other encoding replies. The loops share the client's address, which the first sets
 * and the second reads. When a loop ends, it closes the connection the other one reads from.
 */
#include "transport/packetaddr/packetaddr.h"

#include <cstring>

#include <boost/asio/detached.hpp>

#include "common/coro/asio.h"

#include "common/netip/addr.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::packetaddr {

// Fails with ErrDomainAddress when `to.host` does not parse as an IP address, since no name is
// resolved here.
Result<std::vector<std::byte>> Encode(const net::Addr& to, std::span<const std::byte> payload) {
  auto ip = common::netip::ParseAddr(to.host);
  if (!ip) return Fail(ErrDomainAddress);
  const auto a = ip->Unmap();
  std::vector<std::byte> out;
  if (a.Is4()) {
    out.push_back(std::byte{1});
    for (auto b : a.As4()) out.push_back(static_cast<std::byte>(b));
  } else {
    out.push_back(std::byte{2});
    for (auto b : a.As16()) out.push_back(static_cast<std::byte>(b));
  }
  // High byte first: port 443 is 0x01BB and goes out as 01 BB.
  out.push_back(static_cast<std::byte>(to.port >> 8));
  out.push_back(static_cast<std::byte>(to.port));
  // The limit covers the prefix too: 7 bytes for IPv4 leave 65528 for the payload, 19 for IPv6
  // leave 65516.
  if (out.size() + payload.size() > 65535) return Fail(ErrPacketTooLarge);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The returned payload is a view into `d`, so it is valid only while the caller's buffer is
// unchanged.
Result<Decoded> Decode(std::span<const std::byte> d) {
  if (d.empty()) return Fail(ErrBadPrefix);
  const auto type = static_cast<std::uint8_t>(d[0]);
  // A length of 0 marks a type with no address to read; type 3 then gets its own error.
  const std::size_t n = type == 1 ? 4 : type == 2 ? 16 : 0;
  if (n == 0) return Fail(type == 3 ? ErrDomainAddress : ErrBadPrefix);
  // Needs 7 bytes for type 1 and 19 for type 2. Exactly that many is accepted and gives an empty
  // payload.
  if (d.size() < 1 + n + 2) return Fail(ErrBadPrefix);
  auto ip = common::netip::Addr::FromSlice(reinterpret_cast<const std::uint8_t*>(d.data() + 1), n);
  const auto port = static_cast<std::uint16_t>(static_cast<unsigned>(d[1 + n]) << 8 | static_cast<unsigned>(d[2 + n]));
  return Decoded{net::Addr{"udp", ip.String(), port}, d.subspan(3 + n)};
}

namespace {

class PacketAddrConn final : public net::PacketConn, public net::Wrapper {
 public:
  PacketAddrConn(net::PacketConnPtr inner, net::Addr marker) : inner_(std::move(inner)), marker_(std::move(marker)) {}

  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override {
    // Sized for the largest datagram rather than for `into`, because the prefix must fit as well.
    // The decoded payload points into this buffer, so it is copied out before the next read.
    buf_.resize(65535);
    while (true) {
      auto r = co_await inner_->ReadFrom(buf_);
      if (!r) co_return Fail(r.error());
      auto d = Decode(std::span(buf_.data(), r->size));
      if (!d) continue;  // a datagram that carries no address of ours is dropped
      net::Received got;
      // A payload longer than `into` is cut to fit and the rest is lost.
      got.size = std::min(into.size(), d->payload.size());
      std::memcpy(into.data(), d->payload.data(), got.size);
      got.from = std::move(d->addr);
      co_return got;
    }
  }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr& to) override {
    auto d = Encode(to, from);
    if (!d) co_return Fail(d.error());
    if (auto w = co_await inner_->WriteTo(*d, marker_); !w) co_return Fail(w.error());
    // Reports the caller's byte count without the prefix, as the caller knows nothing of it.
    co_return from.size();
  }
  Result<void> Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(net::Deadline at) override { return inner_->SetDeadline(at); }
  Result<void> SetReadDeadline(net::Deadline at) override { return inner_->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(net::Deadline at) override { return inner_->SetWriteDeadline(at); }
  net::Layer* Upstream() const override { return inner_.get(); }

 private:
  net::PacketConnPtr inner_;
  net::Addr marker_;
  std::vector<std::byte> buf_;
};

}  // namespace

net::PacketConnPtr NewConn(net::PacketConnPtr inner, net::Addr marker) {
  return std::make_unique<PacketAddrConn>(std::move(inner), std::move(marker));
}

namespace {

Task<void> PacketAddrReplies(std::shared_ptr<net::PacketConn> front, std::shared_ptr<net::PacketConn> out,
                             std::shared_ptr<net::Addr> client) {
  std::vector<std::byte> buf(65535);
  while (true) {
    auto r = co_await out->ReadFrom(buf);
    if (!r) break;
    auto d = Encode(r->from, std::span(buf.data(), r->size));
    // Until the first valid datagram from the client there is nowhere to send a reply, so it is
    // dropped.
    if (!d || client->Empty()) continue;
    if (!co_await front->WriteTo(*d, *client)) break;
  }
  (void)front->Close();
}

}  // namespace

Task<void> Serve(std::shared_ptr<net::PacketConn> front, std::shared_ptr<net::PacketConn> out) {
  // Shared ownership, because the detached reply loop can outlive this coroutine's frame. The
  // latest valid sender replaces the one before, and replies go to that address.
  auto client = std::make_shared<net::Addr>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, PacketAddrReplies(front, out, client), asio::detached);
  std::vector<std::byte> buf(65535);
  while (true) {
    auto r = co_await front->ReadFrom(buf);
    if (!r) break;
    auto d = Decode(std::span(buf.data(), r->size));
    if (!d) continue;
    *client = r->from;
    (void)co_await out->WriteTo(d->payload, d->addr);
  }
  (void)out->Close();
}

}  // namespace zentra::transport::packetaddr
