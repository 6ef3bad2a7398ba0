/*
 * Turns protocol messages into bytes and back, for streams and for datagrams. On a stream, a hello
 * or request is built as one buffer and written whole, while a reply is read in two steps: a fixed
 * head, then a text whose length is the head's last two bytes. For datagrams, a UdpMessage is
 * packed, or first split when it exceeds a size limit, and the receiving side unpacks each piece
 * and feeds it to a Defragger. Payloads are passed as views until the Defragger copies fragments,
 * so the buffers behind them must outlive the messages.
 */
#include "transport/hysteria/core/protocol.h"

#include <cstring>

#include "common/net/read_full.h"

namespace zentra::transport::hysteria::core {

namespace {

void PutU16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}
void PutU32(std::string& out, std::uint32_t v) {
  // Shifting by 24, 16, 8, 0 puts the high byte first whatever the host's byte order: 7 becomes 00
  // 00 00 07.
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}
void PutU64(std::string& out, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}
// Folds n bytes with the first as the most significant: 01 bb gives (1 << 8) | 0xbb = 443. n must
// be at most 8, or the leading bytes are shifted out of v.
std::uint64_t GetBE(const std::byte* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  return v;
}

// Reads one length-prefixed text whose length was already read.
Task<Result<std::string>> ReadText(Conn& r, std::size_t n) {
  // Both callers take n from a two-byte field, so a peer can make this allocate at most 65535
  // bytes.
  std::string s(n, '\0');
  if (n == 0) co_return s;
  auto ok = co_await common::net::ReadFull(r, std::as_writable_bytes(std::span(s)));
  if (!ok) co_return Fail(ok.error());
  co_return s;
}

// b is held by reference across the suspension. Callers pass a temporary, which lives until their
// whole co_await expression is done.
Task<Result<void>> WriteAll(Conn& w, const std::string& b) {
  auto n = co_await w.Write(std::as_bytes(std::span(b)));
  if (!n) co_return Fail(n.error());
  co_return Result<void>{};
}

// A cursor over one datagram; running out is the end-of-data error.
struct ProtoReader {
  std::span<const std::byte> b;
  std::size_t off = 0;
  bool Take(std::size_t n, std::uint64_t& v) {
    // This subtraction relies on off staying within b. Code that moves off by hand, as Unpack does
    // for the host, must check the remainder first.
    if (b.size() - off < n) return false;
    v = GetBE(b.data() + off, static_cast<int>(n));
    off += n;
    return true;
  }
};

}  // namespace

std::string ClientHello(std::uint64_t send_bps, std::uint64_t recv_bps, std::string_view auth) {
  std::string out;
  // 19 is the version (1), two rates (8 each) and the auth length (2).
  out.reserve(19 + auth.size());
  out += static_cast<char>(kProtocolVersion);
  PutU64(out, send_bps);
  PutU64(out, recv_bps);
  PutU16(out, static_cast<std::uint16_t>(auth.size()));
  out.append(auth.substr(0, 0xffff));
  return out;
}

std::string ClientRequest(bool udp, std::string_view host, std::uint16_t port) {
  std::string out;
  out.reserve(5 + host.size());
  out += static_cast<char>(udp ? 1 : 0);
  PutU16(out, static_cast<std::uint16_t>(host.size()));
  out.append(host.substr(0, 0xffff));
  PutU16(out, port);
  return out;
}

Task<Result<void>> WriteClientHello(Conn& w, std::uint64_t send_bps, std::uint64_t recv_bps, std::string_view auth) {
  co_return co_await WriteAll(w, ClientHello(send_bps, recv_bps, auth));
}

Task<Result<void>> WriteClientRequest(Conn& w, bool udp, std::string_view host, std::uint16_t port) {
  co_return co_await WriteAll(w, ClientRequest(udp, host, port));
}

Task<Result<ServerHello>> ReadServerHello(Conn& r) {
  // The same 1 + 8 + 8 + 2 layout as the client's hello, which puts the text length at offset 17.
  std::array<std::byte, 19> head;
  auto ok = co_await common::net::ReadFull(r, head);
  if (!ok) co_return Fail(ok.error());
  ServerHello h;
  // A status other than 1 is not a read error: the Result still succeeds and carries the message,
  // so callers must check OK as well.
  h.OK = static_cast<std::uint8_t>(head[0]) == 1;
  h.SendBPS = GetBE(head.data() + 1, 8);
  h.RecvBPS = GetBE(head.data() + 9, 8);
  auto msg = co_await ReadText(r, GetBE(head.data() + 17, 2));
  if (!msg) co_return Fail(msg.error());
  h.Message = std::move(*msg);
  co_return h;
}

Task<Result<ServerResponse>> ReadServerResponse(Conn& r) {
  // Status (1), session ID (4) and text length (2); the text follows.
  std::array<std::byte, 7> head;
  auto ok = co_await common::net::ReadFull(r, head);
  if (!ok) co_return Fail(ok.error());
  ServerResponse s;
  s.OK = static_cast<std::uint8_t>(head[0]) == 1;
  s.UDPSessionID = static_cast<std::uint32_t>(GetBE(head.data() + 1, 4));
  auto msg = co_await ReadText(r, GetBE(head.data() + 5, 2));
  if (!msg) co_return Fail(msg.error());
  s.Message = std::move(*msg);
  co_return s;
}

std::string UdpMessage::Pack() const {
  std::string out;
  out.reserve(Size());
  PutU32(out, SessionID);
  PutU16(out, static_cast<std::uint16_t>(Host.size()));
  out += Host;
  PutU16(out, Port);
  PutU16(out, MsgID);
  out += static_cast<char>(FragID);
  out += static_cast<char>(FragCount);
  PutU16(out, static_cast<std::uint16_t>(Data.size()));
  out.append(reinterpret_cast<const char*>(Data.data()), Data.size());
  return out;
}

// Fields are assigned as they are parsed, so after a failure the message may hold a mix of new and
// old values and should not be used.
Result<void> UdpMessage::Unpack(std::span<const std::byte> datagram) {
  ProtoReader r{datagram};
  std::uint64_t v = 0, host_len = 0;
  if (!r.Take(4, v)) return Fail(common::net::ErrEof);
  SessionID = static_cast<std::uint32_t>(v);
  // The host length is checked against what is left before the bytes are touched; this also keeps
  // the cursor inside the datagram when off is advanced below.
  if (!r.Take(2, host_len) || datagram.size() - r.off < host_len) return Fail(common::net::ErrEof);
  Host.assign(reinterpret_cast<const char*>(datagram.data() + r.off), host_len);
  r.off += host_len;
  if (!r.Take(2, v)) return Fail(common::net::ErrEof);
  Port = static_cast<std::uint16_t>(v);
  if (!r.Take(2, v)) return Fail(common::net::ErrEof);
  MsgID = static_cast<std::uint16_t>(v);
  if (!r.Take(1, v)) return Fail(common::net::ErrEof);
  FragID = static_cast<std::uint8_t>(v);
  if (!r.Take(1, v)) return Fail(common::net::ErrEof);
  FragCount = static_cast<std::uint8_t>(v);
  if (!r.Take(2, v)) return Fail(common::net::ErrEof);
  // The declared length must equal the remainder exactly, so a cut payload and trailing bytes both
  // fail here, while a cut header gives ErrEof.
  if (v != datagram.size() - r.off) return Fail(ErrInvalidDataLength);
  Data = datagram.subspan(r.off);
  return {};
}

// Fragments keep m's MsgID, which is what Defragger uses to tell messages apart, so consecutive
// fragmented messages need different IDs.
Result<std::vector<UdpMessage>> FragUdpMessage(const UdpMessage& m, std::size_t limit) {
  if (m.Size() <= limit) return std::vector<UdpMessage>{m};
  // Unlike a wrapped 8-bit count, a message that needs more than 255 pieces,
  // or a limit without room for payload, is refused.
  if (limit <= m.HeaderSize()) return Fail(ErrFragmentLimit);
  const std::size_t room = limit - m.HeaderSize();
  // Rounds up: 3000 bytes with room for 1179 give (3000 + 1178) / 1179 = 3 pieces. Data cannot be
  // empty here, since a bare header either fitted above or was refused, so there is at least one
  // piece.
  const std::size_t pieces = (m.Data.size() + room - 1) / room;
  if (pieces > 255) return Fail(ErrFragmentLimit);
  std::vector<UdpMessage> out;
  out.reserve(pieces);
  for (std::size_t i = 0; i < pieces; ++i) {
    UdpMessage f = m;
    f.FragID = static_cast<std::uint8_t>(i);
    f.FragCount = static_cast<std::uint8_t>(pieces);
    const std::size_t off = i * room;
    // The last piece takes what remains: 3000 - 2 * 1179 = 642 bytes.
    f.Data = m.Data.subspan(off, std::min(room, m.Data.size() - off));
    out.push_back(std::move(f));
  }
  return out;
}

// Collects one message at a time, in slots indexed by FragID, and yields it when the number of
// filled slots reaches the slot count. Fragments may arrive in any order.
std::optional<UdpMessage> Defragger::Feed(const UdpMessage& m) {
  // Counts 0 and 1 both mean unfragmented. The message passes through without disturbing a
  // reassembly in progress, and its Data still views the caller's buffer.
  if (m.FragCount <= 1) return m;
  if (m.FragID >= m.FragCount) return std::nullopt;
  // A different ID abandons whatever was collected so far. FragCount is at least 2 here, so the
  // first fragment cannot complete the message.
  if (m.MsgID != msg_id_) {
    msg_id_ = m.MsgID;
    frags_.assign(m.FragCount, std::nullopt);
    frags_[m.FragID].emplace(reinterpret_cast<const char*>(m.Data.data()), m.Data.size());
    count_ = 1;
    return std::nullopt;
  }
  // The slots were sized by the first fragment seen, and a later one may claim a larger FragCount,
  // so the index is checked against the real size. A filled slot marks a duplicate, which must not
  // raise count_.
  if (m.FragID >= frags_.size() || frags_[m.FragID]) return std::nullopt;
  frags_[m.FragID].emplace(reinterpret_cast<const char*>(m.Data.data()), m.Data.size());
  ++count_;
  if (count_ != frags_.size()) return std::nullopt;
  joined_.clear();
  // Joins by index, not by arrival. The slots stay filled afterwards, so a late repeat of a
  // finished message is dropped as a duplicate.
  for (const auto& f : frags_) joined_ += *f;
  // Session, host and port come from the fragment that completed the message.
  UdpMessage out = m;
  out.Data = std::as_bytes(std::span(joined_));
  out.FragID = 0;
  out.FragCount = 1;
  return out;
}

}  // namespace zentra::transport::hysteria::core
