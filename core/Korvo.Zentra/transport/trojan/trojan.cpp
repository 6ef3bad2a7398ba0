/*
 * Encodes and decodes the Trojan stream format for both ends. On the client side HeaderConn puts
 * the request header in front of the first data, and PacketConn carries datagrams as frames
 * through WritePacket and the two read paths. On the server side ReadKey comes first and
 * ReadRequest after it, as they consume consecutive parts of the same header. Nothing marks where
 * a frame starts, so each reader must consume exactly the declared bytes, and PacketConn holds a
 * semaphore across each read to keep its position and leftover state consistent.
 */
#include "transport/trojan/trojan.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "common/net/read_full.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::trojan {

// The 28 digest bytes become 56 characters, high half first: a first byte of 0xd6 gives key[0] =
// 'd' and key[1] = '6'.
Key56 Key(std::string_view password) {
  std::uint8_t digest[SHA224_DIGEST_LENGTH];
  SHA224(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  Key56 key;
  for (std::size_t i = 0; i < SHA224_DIGEST_LENGTH; ++i) {
    key[2 * i] = static_cast<std::uint8_t>(kHex[digest[i] >> 4]);
    key[2 * i + 1] = static_cast<std::uint8_t>(kHex[digest[i] & 0xF]);
  }
  return key;
}

std::vector<std::uint8_t> Header(const Key56& key, std::uint8_t command, std::span<const std::uint8_t> socks_addr) {
  std::vector<std::uint8_t> b;
  // With a 7-byte IPv4 address this reserves 56 + 2 + 1 + 7 + 2 = 68 bytes, the exact size of the
  // header.
  b.reserve(kKeyLength + 2 + 1 + socks_addr.size() + 2);
  b.insert(b.end(), key.begin(), key.end());
  b.push_back('\r');
  b.push_back('\n');
  b.push_back(command);
  b.insert(b.end(), socks_addr.begin(), socks_addr.end());
  b.push_back('\r');
  b.push_back('\n');
  return b;
}

Task<Result<void>> WriteHeader(net::Conn& w, const Key56& key, std::uint8_t command,
                               std::span<const std::uint8_t> socks_addr) {
  const auto b = Header(key, command, socks_addr);
  auto n = co_await w.Write(std::as_bytes(std::span(b)));
  if (!n) co_return Fail(n.error());
  co_return Result<void>{};
}

Task<Result<bool>> HeaderConn::SendHeader(std::span<const std::byte> payload) {
  // Once set, sent_ is never cleared, so later calls can skip the semaphore.
  if (sent_) co_return false;
  // A read and a write may both find the header unsent; the later one waits
  // here until it went, and then sends its own bytes after it.
  co_await header_mu_.Acquire();
  if (sent_) {
    header_mu_.Release();
    co_return false;
  }
  // Header and payload are joined in one buffer so that they leave in a single write and no other
  // data can come between them.
  std::vector<std::uint8_t> first = std::move(header_);
  header_.clear();
  const auto* p = reinterpret_cast<const std::uint8_t*>(payload.data());
  first.insert(first.end(), p, p + payload.size());
  auto n = co_await inner().Write(std::as_bytes(std::span(first)));
  // Set only after the write has returned. Setting it earlier would let a concurrent writer pass
  // the first check and put its data ahead of the header.
  sent_ = true;
  header_mu_.Release();
  if (!n) co_return Fail(n.error());
  co_return true;
}

Task<Result<std::size_t>> HeaderConn::Write(std::span<const std::byte> b) {
  auto with_header = co_await SendHeader(b);
  if (!with_header) co_return Fail(with_header.error());
  // The payload has already gone with the header. The caller is told its own size, not what the
  // inner write counted: a 4-byte header with 4 bytes of data still reports 4.
  if (*with_header) co_return b.size();
  co_return co_await inner().Write(b);
}

Task<Result<std::size_t>> HeaderConn::Read(std::span<std::byte> b) {
  // A peer cannot answer a request it has not received, so a read that comes first pushes the
  // header out alone.
  if (auto r = co_await SendHeader({}); !r) co_return Fail(r.error());
  co_return co_await inner().Read(b);
}

Task<Result<void>> HeaderConn::ReadBuffer(common::buf::Buffer& b) {
  if (auto r = co_await SendHeader({}); !r) co_return Fail(r.error());
  co_return co_await ConnWrapper::ReadBuffer(b);
}

Task<Result<void>> HeaderConn::WriteBuffer(common::buf::Buffer b) {
  // The route depends on whether the header is out, because handing the buffer down too early
  // would put payload on the stream ahead of it.
  if (!sent_) co_return co_await ExtendedConn::WriteBuffer(std::move(b));
  co_return co_await ConnWrapper::WriteBuffer(std::move(b));
}

namespace {

// One frame: address, length, CR LF, payload, in one write.
Task<Result<std::size_t>> WriteFrame(net::Conn& w, std::span<const std::uint8_t> addr,
                                     std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> b;
  b.reserve(addr.size() + 4 + payload.size());
  b.insert(b.end(), addr.begin(), addr.end());
  // High byte first: a length of 8192 is sent as 0x20 0x00. WritePacket keeps each payload within
  // kMaxPacketSize, so two bytes are enough.
  b.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  b.push_back(static_cast<std::uint8_t>(payload.size()));
  b.push_back('\r');
  b.push_back('\n');
  b.insert(b.end(), payload.begin(), payload.end());
  co_return co_await w.Write(std::as_bytes(std::span(b)));
}

}  // namespace

Task<Result<std::size_t>> WritePacket(net::Conn& w, std::span<const std::uint8_t> socks_addr,
                                      std::span<const std::uint8_t> payload) {
  // An empty payload also goes this way and produces one frame of length 0, where the loop below
  // would send nothing. The count returned is that of the whole frame, for example 7 + 4 + 8192 =
  // 8203 for a full payload to an IPv4 address.
  if (payload.size() <= kMaxPacketSize) co_return co_await WriteFrame(w, socks_addr, payload);
  std::size_t at = 0;
  while (at < payload.size()) {
    // 8193 bytes leave as frames of 8192 and 1, each repeating the address.
    const auto piece = payload.subspan(at, std::min(kMaxPacketSize, payload.size() - at));
    auto n = co_await WriteFrame(w, socks_addr, piece);
    if (!n) co_return Fail(n.error());
    at += piece.size();
  }
  co_return payload.size();
}

Task<Result<PacketRead>> ReadPacket(net::Conn& r, std::span<std::byte> buf) {
  // Checked before anything is read, so a buffer that is too small leaves the stream at the start
  // of the frame.
  if (buf.size() < socks5::kMaxAddrLen) co_return Fail(ErrReadAddr);
  auto addr = co_await socks5::ReadAddr(r);
  if (!addr) co_return Fail(ErrReadAddr);
  // A domain name has no UDP address and fails here. The address is already consumed by then, so
  // after this or any later error the stream stands inside a frame and the caller cannot simply go
  // on to the next one.
  auto from = socks5::UDPAddr(*addr);
  if (!from) co_return Fail(ErrParseAddr);
  std::byte head[2];
  if (!co_await net::ReadFull(r, head)) co_return Fail(ErrReadLength);
  const std::size_t length = std::to_integer<std::size_t>(head[0]) << 8 | std::to_integer<std::size_t>(head[1]);
  // Length bytes 0x20 0x01 mean 8193, one above the limit, and are refused before any payload is
  // read.
  if (length > kMaxPacketSize) co_return Fail(ErrPacketInvalid);
  // Reuses head to step over the separator; its two bytes are not compared with CR LF.
  if (!co_await net::ReadFull(r, head)) co_return Fail(ErrReadCRLF);
  // With a length of 8192 and a 300-byte buffer, n is 300 and 7892 bytes stay on the stream,
  // reported as remain for the caller to consume.
  const std::size_t n = std::min(length, buf.size());
  if (!co_await net::ReadFull(r, buf.first(n))) co_return Fail(ErrReadPacket);
  co_return PacketRead{std::move(*from), n, length - n};
}

Task<Result<net::Received>> PacketConn::ReadFrom(std::span<std::byte> into) {
  // Held over the whole read, since remain_, r_addr_ and the stream position must change together.
  // The result is stored first so that the semaphore is released on success and on error alike.
  co_await read_mu_.Acquire();
  auto r = co_await ReadFromLocked(into);
  read_mu_.Release();
  co_return r;
}

Task<Result<net::Received>> PacketConn::ReadFromLocked(std::span<std::byte> into) {
  if (remain_ != 0) {
    // Bounded by remain_ so that it cannot run into the next frame's address. The read may return
    // less than asked, so only the bytes received are subtracted.
    auto n = co_await inner_->Read(into.first(std::min(remain_, into.size())));
    if (!n) co_return Fail(n.error());
    remain_ -= *n;
    // Copied before the member is cleared, because the last piece must still carry the frame's
    // source.
    auto from = r_addr_;
    if (remain_ == 0) r_addr_ = {};
    co_return net::Received{*n, std::move(from)};
  }
  auto p = co_await ReadPacket(*inner_, into);
  if (!p) co_return Fail(p.error());
  // Saves what the next call needs to carry on inside this frame instead of parsing payload as an
  // address.
  if (p->remain != 0) {
    remain_ = p->remain;
    r_addr_ = p->from;
  }
  co_return net::Received{p->n, std::move(p->from)};
}

Task<net::packet::WaitRead> PacketConn::WaitReadFrom() {
  // The same semaphore as in ReadFrom, so the two kinds of read cannot interleave on the stream
  // either.
  co_await read_mu_.Acquire();
  auto r = co_await WaitReadLocked();
  read_mu_.Release();
  co_return r;
}

namespace {

// The UDP address of a frame's SOCKS address, a name as the host.
net::Addr FrameAddr(const socks5::Addr& a) {
  if (auto ip = socks5::UDPAddr(a)) return std::move(*ip);
  // Type, name length and two port bytes make 4 the least a name address can hold.
  if (a.size() < 4 || a[0] != socks5::kAtypDomainName) return {};
  const std::size_t len = a[1];
  // The name starts at index 2 and the port follows it, high byte first. For "localhost" len is 9,
  // so the port is in a[11] and a[12], and 0x1F 0x90 gives 8080. The indexing relies on a holding
  // 4 + len bytes.
  const auto port = static_cast<std::uint16_t>(a[2 + len] << 8 | a[3 + len]);
  return {"udp", std::string(reinterpret_cast<const char*>(a.data() + 2), len), port};
}

}  // namespace

Task<net::packet::WaitRead> PacketConn::WaitReadLocked() {
  net::packet::WaitRead out;
  auto addr = co_await socks5::ReadAddr(*inner_);
  if (!addr) {
    out.err = addr.error();
    co_return out;
  }
  // Unlike ReadPacket, this path accepts a name and passes it on as the host.
  out.addr = FrameAddr(*addr);
  common::buf::Buffer block = common::buf::Buffer::NewSize(net::packet::kReadBlockSize);
  const auto room = block.FreeBytes();
  // Takes length and separator together, using the start of the block as scratch space. The
  // payload read later overwrites them, so the length has to be extracted first.
  if (auto ok = co_await net::ReadFull(*inner_, room.first(4)); !ok) {
    out.err = ok.error();
    co_return out;
  }
  const std::size_t length = std::to_integer<std::size_t>(room[0]) << 8 | std::to_integer<std::size_t>(room[1]);
  // An empty datagram is still a result: the address is set, while data and put stay empty and
  // there is no error.
  if (length == 0) co_return out;
  // More than the block holds is an error: nothing past the block is
  // read, and the association ends with it.
  if (length > room.size()) {
    out.err = ErrPacketInvalid;
    co_return out;
  }
  if (auto ok = co_await net::ReadFull(*inner_, room.first(length)); !ok) {
    out.err = ok.error();
    co_return out;
  }
  // ReadFull filled free space that the buffer does not yet count as content; without this step
  // Bytes() would not include the payload.
  block.Extend(length);
  out.data = block.Bytes();
  // data is only a view into the block, so the block's ownership goes along in put. The caller has
  // to be done with data before it releases put.
  out.put = net::packet::PutFunc(std::move(block));
  co_return out;
}

Task<Result<std::size_t>> PacketConn::WriteTo(std::span<const std::byte> from, const net::Addr& to) {
  // Converted first, so an address with no SOCKS form fails before anything reaches the stream.
  auto addr = socks5::ParseAddrToSocksAddr(to);
  if (!addr) co_return Fail(socks5::ErrAddressInvalid);
  co_return co_await WritePacket(*inner_, *addr,
                                 std::span(reinterpret_cast<const std::uint8_t*>(from.data()), from.size()));
}

Task<Result<Key56>> ReadKey(net::Conn& r) {
  // Reads 58 bytes so that the stream ends up at the command byte; only the first 56 are copied
  // into the key.
  std::array<std::byte, kKeyLength + 2> b;
  if (auto ok = co_await net::ReadFull(r, b); !ok) co_return Fail(ok.error());
  Key56 key;
  std::memcpy(key.data(), b.data(), kKeyLength);
  co_return key;
}

Task<Result<Request>> ReadRequest(net::Conn& r, bool top_level) {
  std::array<std::byte, 2> b;
  // The command is read alone so that an unknown one is refused before any address bytes are
  // consumed.
  if (auto ok = co_await net::ReadFull(r, std::span(b).first(1)); !ok) co_return Fail(ok.error());
  Request req;
  req.command = static_cast<std::uint8_t>(b[0]);
  if (req.command != kCommandTCP && req.command != kCommandUDP && req.command != kCommandMux)
    co_return Fail(ErrUnknownCommand);
  auto target = co_await socks5::ReadAddr(r);
  if (!target) co_return Fail(target.error());
  req.target = std::move(*target);
  // On a multiplexed stream these two bytes would already belong to the payload, so they are read
  // only when the caller says the request is top level.
  if (top_level)
    if (auto ok = co_await net::ReadFull(r, b); !ok) co_return Fail(ok.error());
  co_return req;
}

}  // namespace zentra::transport::trojan
