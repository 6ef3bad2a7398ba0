/*
 * Turns TUIC version 5 commands into bytes and back, and derives the token that authenticates a
 * connection. Each writer appends its head and then its fields in wire order; the matching reader
 * takes a head that was already consumed, checks its type before touching the stream again, and
 * reads the fields in the same order. The first failure ends a reader and is passed to the caller,
 * with the bytes read so far gone from the stream.
 */
#include "transport/tuic/v5/protocol.h"

#include <fmt/format.h>

#include "transport/quic/quic.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::tuic::v5 {

std::string String(CommandType t) {
  switch (t) {
    case CommandType::Authenticate:
      return "Authenticate";
    case CommandType::Connect:
      return "Connect";
    case CommandType::Packet:
      return "Packet";
    case CommandType::Dissociate:
      return "Dissociate";
    case CommandType::Heartbeat:
      return "Heartbeat";
  }
  // Reached only by values outside the enumeration, since a received type byte can hold any
  // number: 9 gives "UnknowCommand: 0x9".
  return fmt::format("UnknowCommand: {:#x}", static_cast<unsigned>(t));
}

// The size is fixed at 2 + 16 + 32 = 50 bytes, so neither field needs a length.
void Authenticate::WriteTo(Bytes& out) const {
  head.WriteTo(out);
  for (auto b : UUID) out.push_back(static_cast<std::byte>(b));
  for (auto b : TOKEN) out.push_back(static_cast<std::byte>(b));
}

Task<Result<Authenticate>> ReadAuthenticateWithHead(CommandHead head, Reader& r) {
  if (auto ok = CheckCommandType(head, CommandType::Authenticate); !ok) co_return Fail(ok.error());
  Authenticate a;
  a.head = head;
  if (auto ok = co_await r.ReadFull(std::as_writable_bytes(std::span(a.UUID))); !ok) co_return Fail(ok.error());
  if (auto ok = co_await r.ReadFull(std::as_writable_bytes(std::span(a.TOKEN))); !ok) co_return Fail(ok.error());
  co_return a;
}

void Connect::WriteTo(Bytes& out) const {
  head.WriteTo(out);
  WriteAddress(ADDR, out);
}

Task<Result<Connect>> ReadConnectWithHead(CommandHead head, Reader& r) {
  if (auto ok = CheckCommandType(head, CommandType::Connect); !ok) co_return Fail(ok.error());
  auto addr = co_await ReadAddress(r);
  if (!addr) co_return Fail(addr.error());
  co_return Connect{head, std::move(*addr)};
}

// Returns the inner task without being a coroutine itself; the reader must outlive that task.
Task<Result<Connect>> ReadConnect(Reader& r) { return ReadWithItsHead<CommandType>(r, ReadConnectWithHead); }

// SIZE is written as it stands, not taken from DATA, so the caller must set it to this fragment's
// payload length. Ten bytes precede the address; an IPv4 address adds seven.
void Packet::WriteTo(Bytes& out) const {
  head.WriteTo(out);
  PutU16(out, ASSOC_ID);
  PutU16(out, PKT_ID);
  out.push_back(static_cast<std::byte>(FRAG_TOTAL));
  out.push_back(static_cast<std::byte>(FRAG_ID));
  PutU16(out, SIZE);
  WriteAddress(ADDR, out);
  out.insert(out.end(), DATA.begin(), DATA.end());
}

Task<Result<Packet>> ReadPacketWithHead(CommandHead head, Reader& r) {
  if (auto ok = CheckCommandType(head, CommandType::Packet); !ok) co_return Fail(ok.error());
  Packet p;
  p.head = head;
  auto assoc = co_await ReadU16(r);
  if (!assoc) co_return Fail(assoc.error());
  auto id = co_await ReadU16(r);
  if (!id) co_return Fail(id.error());
  auto total = co_await ReadU8(r);
  if (!total) co_return Fail(total.error());
  auto frag = co_await ReadU8(r);
  if (!frag) co_return Fail(frag.error());
  auto size = co_await ReadU16(r);
  if (!size) co_return Fail(size.error());
  auto addr = co_await ReadAddress(r);
  if (!addr) co_return Fail(addr.error());
  p.ASSOC_ID = *assoc;
  p.PKT_ID = *id;
  p.FRAG_TOTAL = *total;
  p.FRAG_ID = *frag;
  p.SIZE = *size;
  p.ADDR = std::move(*addr);
  // SIZE counts the payload alone, not the address before it. Being 16 bits wide, it limits this
  // allocation to 65535 bytes; zero gives empty DATA.
  p.DATA.resize(p.SIZE);
  if (auto ok = co_await r.ReadFull(p.DATA); !ok) co_return Fail(ok.error());
  co_return p;
}

Task<Result<Packet>> ReadPacket(Reader& r) { return ReadWithItsHead<CommandType>(r, ReadPacketWithHead); }

void Dissociate::WriteTo(Bytes& out) const {
  head.WriteTo(out);
  PutU16(out, ASSOC_ID);
}

Task<Result<Dissociate>> ReadDissociateWithHead(CommandHead head, Reader& r) {
  if (auto ok = CheckCommandType(head, CommandType::Dissociate); !ok) co_return Fail(ok.error());
  auto assoc = co_await ReadU16(r);
  if (!assoc) co_return Fail(assoc.error());
  co_return Dissociate{head, *assoc};
}

Result<std::array<std::uint8_t, 32>> GenToken(const quic::Connection& conn, const std::array<std::uint8_t, 16>& uuid,
                                               std::string_view password) {
  // The view carries an explicit length because raw UUID bytes may include zeros, which would cut
  // a C string short.
  const std::string_view label(reinterpret_cast<const char*>(uuid.data()), uuid.size());
  auto km = conn.ExportKeyingMaterial(label, password, 32);
  if (!km) return Fail(km.error());
  // Guards the copy below, which reads exactly 32 bytes.
  if (km->size() != 32) return Fail(Error("tuic: keying material of the wrong size"));
  std::array<std::uint8_t, 32> token{};
  std::memcpy(token.data(), km->data(), token.size());
  return token;
}

}  // namespace zentra::transport::tuic::v5
