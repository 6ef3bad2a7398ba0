/*
 * Writes and parses the VLESS headers around a stream. On the client side NewConn wraps the
 * carrier, the first Write puts the request in front of its payload, and the first Read takes off
 * the response header; two separate flags track this, so neither direction waits for the other.
 * With the kXRV flow, Vision is laid on top. PacketConn carries datagrams over a stream by
 * prefixing each with its length. On the server side ReadRequest parses what Request builds, and
 * ServerConn puts the response header before its first write.
 */
#include "transport/vless/vless.h"

#include "transport/vmess/vmess.h"

#include <cstring>

#include "common/buf/buffer.h"
#include "common/net/read_full.h"
#include "common/utils/uuid.h"
#include "transport/vless/vision/vision.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::vless {

Result<Client> NewClient(std::string_view uuid, std::optional<Addons> addons) {
  auto id = common::utils::UUIDMap(uuid);
  if (!id) return Fail(id.error());
  Client c;
  std::memcpy(c.uuid.data(), id->data, 16);
  c.addons = std::move(addons);
  return c;
}

// The addons are a protobuf message: 0x0A is field 1 with wire type 2, so a flow "abc" becomes 0A
// 03 61 62 63. The length is a single byte, which is a complete varint only below 128. No flow
// gives an empty result, and Request then writes a length of 0.
std::vector<std::uint8_t> EncodeAddons(const std::optional<Addons>& addons) {
  std::vector<std::uint8_t> b;
  // Field 1 (Flow), length-delimited; an empty field is not encoded.
  if (addons && !addons->Flow.empty()) {
    b.push_back(0x0A);
    b.push_back(static_cast<std::uint8_t>(addons->Flow.size()));
    b.insert(b.end(), addons->Flow.begin(), addons->Flow.end());
  }
  return b;
}

std::vector<std::uint8_t> Request(const Client& client, const DstAddr& dst, std::span<const std::byte> payload) {
  const auto addons = EncodeAddons(client.addons);
  std::vector<std::uint8_t> b;
  // 22 is the fixed part: version 1, id 16, addons length 1, command 1, port 2 and address type 1.
  b.reserve(22 + addons.size() + dst.Addr.size() + payload.size());
  b.push_back(0);
  b.insert(b.end(), client.uuid.begin(), client.uuid.end());
  b.push_back(static_cast<std::uint8_t>(addons.size()));
  b.insert(b.end(), addons.begin(), addons.end());
  // A mux request names no destination, and ReadRequest skips the address for the same command.
  // Both must agree or the payload would be read as an address.
  if (dst.Mux) {
    b.push_back(kCommandMux);
  } else {
    b.push_back(dst.UDP ? kCommandUDP : kCommandTCP);
    // Big-endian: port 443 goes out as 01 BB.
    b.push_back(static_cast<std::uint8_t>(dst.Port >> 8));
    b.push_back(static_cast<std::uint8_t>(dst.Port));
    b.push_back(dst.AddrType);
    b.insert(b.end(), dst.Addr.begin(), dst.Addr.end());
  }
  const auto* p = reinterpret_cast<const std::uint8_t*>(payload.data());
  b.insert(b.end(), p, p + payload.size());
  return b;
}

Task<Result<void>> Conn::RecvResponse() {
  std::byte head[2];
  if (auto r = co_await net::ReadFull(inner(), head); !r) co_return Fail(r.error());
  if (head[0] != std::byte{0}) co_return Fail(ErrUnexpectedVersion);
  // The length is one byte, so at most 255 bytes of addons are skipped; their content is not
  // looked at.
  const auto n = std::to_integer<std::size_t>(head[1]);
  if (n != 0) {
    // A failed skip shows at the next read.
    std::vector<std::byte> skip(n);
    (void)co_await net::ReadFull(inner(), skip);
  }
  co_return Result<void>{};
}

// The response is awaited here and not after the request, because ServerConn sends it only with
// its first payload. Waiting earlier would stall a protocol in which the client speaks first.
Task<Result<std::size_t>> Conn::Read(std::span<std::byte> b) {
  if (!received_) {
    if (auto r = co_await RecvResponse(); !r) co_return Fail(r.error());
    received_ = true;
  }
  co_return co_await inner().Read(b);
}

Task<Result<std::size_t>> Conn::Write(std::span<const std::byte> b) {
  if (!sent_) {
    const auto req = Request(client_, dst_, b);
    auto n = co_await inner().Write(std::as_bytes(std::span(req)));
    if (!n) co_return Fail(n.error());
    sent_ = true;
    // Reports the caller's bytes only; n also counts the request header. An empty b sends the
    // header alone and returns 0.
    co_return b.size();
  }
  co_return co_await inner().Write(b);
}

Task<Result<void>> Conn::ReadBuffer(common::buf::Buffer& b) {
  // The response header is still ahead of the data, so the buffer is filled by way of Read above,
  // which strips it. After that the inner connection can fill it directly.
  if (!received_) co_return co_await ExtendedConn::ReadBuffer(b);
  co_return co_await ConnWrapper::ReadBuffer(b);
}

Task<Result<void>> Conn::WriteBuffer(common::buf::Buffer b) {
  // Likewise, the first buffer has to pass through Write to get the request header in front.
  if (!sent_) co_return co_await ExtendedConn::WriteBuffer(std::move(b));
  co_return co_await ConnWrapper::WriteBuffer(std::move(b));
}

Result<net::ConnPtr> NewConn(net::ConnPtr carrier, const Client& client, const DstAddr& dst) {
  // Kept before carrier is moved away: Vision searches for the outer TLS or encryption layer from
  // here, below the VLESS connection.
  net::Layer* below = carrier.get();
  auto conn = net::ConnPtr(std::make_unique<Conn>(std::move(carrier), client, dst));
  if (client.addons && client.addons->Flow == kXRV) return vision::NewConn(std::move(conn), below, client.uuid);
  return conn;
}

Task<Result<std::size_t>> PacketConn::WriteTo(std::span<const std::byte> from, const net::Addr&) {
  // The length prefix has two bytes, so 65535 is the largest packet. The address argument is
  // ignored, since the stream has one destination, fixed by its request.
  if (from.size() > 0xFFFF) co_return Fail(Error("packet too large"));
  // Length and payload in one write, so that replies of several tasks do not
  // interleave.
  std::vector<std::byte> b(2 + from.size());
  // Big-endian: 300 bytes are announced as 01 2C.
  b[0] = static_cast<std::byte>(from.size() >> 8);
  b[1] = static_cast<std::byte>(from.size());
  std::memcpy(b.data() + 2, from.data(), from.size());
  auto n = co_await inner_->Write(b);
  if (!n) co_return Fail(n.error());
  co_return from.size();
}

Task<Result<net::Received>> PacketConn::ReadFrom(std::span<std::byte> into) {
  std::byte len[2];
  if (auto r = co_await net::ReadFull(*inner_, len); !r) co_return Fail(r.error());
  const std::size_t n = std::to_integer<std::size_t>(len[0]) << 8 | std::to_integer<std::size_t>(len[1]);
  // The whole packet is read and dropped before the error is returned. Otherwise the next call
  // would take payload bytes for a length.
  if (n > into.size()) {
    std::vector<std::byte> drop(n);
    if (auto r = co_await net::ReadFull(*inner_, drop); !r) co_return Fail(r.error());
    co_return Fail(common::buf::ErrShortBuffer);
  }
  if (auto r = co_await net::ReadFull(*inner_, into.first(n)); !r) co_return Fail(r.error());
  co_return net::Received{n, r_addr_};
}

// --- Server ---

Result<Addons> DecodeAddons(std::span<const std::uint8_t> b) {
  Addons out;
  std::size_t at = 0;
  // Reads seven bits per byte, lowest first, until a byte without the top bit: AC 02 is 44 + (2 <<
  // 7) = 300. It fails at the end of the input or after ten bytes without an end.
  auto varint = [&](std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at >= b.size()) return false;
      const std::uint8_t c = b[at++];
      v |= std::uint64_t{c & 0x7Fu} << shift;
      if ((c & 0x80) == 0) return true;
    }
    return false;
  };
  while (at < b.size()) {
    std::uint64_t key = 0;
    if (!varint(key)) return Fail(Error("vless: bad addons"));
    const auto wire = key & 7;
    std::uint64_t v = 0;
    // A varint field is read only to step over it, so unknown ones do no harm.
    if (wire == 0) {
      if (!varint(v)) return Fail(Error("vless: bad addons"));
      continue;
    }
    // The length is compared with what is left instead of adding it to at, as the sum could
    // overflow for a huge v. Wire types other than 0 and 2 are refused.
    if (wire != 2 || !varint(v) || v > b.size() - at) return Fail(Error("vless: bad addons"));
    // Other field numbers are skipped by the step below; if the flow occurs twice, the last one
    // stands.
    if ((key >> 3) == 1) out.Flow.assign(reinterpret_cast<const char*>(b.data() + at), v);
    at += v;
  }
  return out;
}

// Reads exactly the header and not a byte more, so the payload is still in r for the caller. The
// id is returned as received, without a comparison to any user.
Task<Result<ServerRequest>> ReadRequest(net::Conn& r) {
  std::array<std::uint8_t, 18> head;
  auto read = [&r](std::span<std::uint8_t> into) { return net::ReadFull(r, std::as_writable_bytes(into)); };
  // The version is read alone, so a foreign protocol is refused after one byte instead of waiting
  // for 17 more.
  if (auto ok = co_await read(std::span(head).first(1)); !ok) co_return Fail(ok.error());
  if (head[0] != 0) co_return Fail(Errorf("unknown version: {}", head[0]));
  if (auto ok = co_await read(std::span(head).subspan(1)); !ok) co_return Fail(ok.error());
  ServerRequest req;
  std::memcpy(req.uuid.data(), head.data() + 1, 16);
  if (head[17] > 0) {
    std::vector<std::uint8_t> addons(head[17]);
    if (auto ok = co_await read(addons); !ok) co_return Fail(ok.error());
    auto a = DecodeAddons(addons);
    if (!a) co_return Fail(a.error());
    req.addons = std::move(*a);
  }
  std::uint8_t cmd = 0;
  if (auto ok = co_await read(std::span(&cmd, 1)); !ok) co_return Fail(ok.error());
  req.command = cmd;
  if (cmd != kCommandMux) {
    auto a = co_await vmess::ReadAddress(r);
    if (!a) co_return Fail(a.error());
    req.host = std::move(a->host);
    req.port = a->port;
  }
  co_return req;
}

Task<Result<std::size_t>> ServerConn::Write(std::span<const std::byte> b) {
  if (response_written_) co_return co_await inner().Write(b);
  // The vector starts zeroed, and its first two bytes are the response header: version 0 and no
  // addons.
  std::vector<std::byte> out(2 + b.size());
  std::memcpy(out.data() + 2, b.data(), b.size());
  // Set before the write suspends, so that another Write starting meanwhile does not send a second
  // header.
  response_written_ = true;
  auto n = co_await inner().Write(out);
  if (!n) co_return Fail(n.error());
  co_return b.size();
}

// Goes by way of Write, so that a first buffer also gets the response header.
Task<Result<void>> ServerConn::WriteBuffer(common::buf::Buffer b) { return ExtendedConn::WriteBuffer(std::move(b)); }

}  // namespace zentra::transport::vless
