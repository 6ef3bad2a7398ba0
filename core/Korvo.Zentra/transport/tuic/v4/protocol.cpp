/*
 * Turns the version 4 commands into bytes and back. The writers append the head and then the
 * fields to the caller's buffer, while the readers with a `WithHead` name take a head that is
 * already consumed, check its type and then read the fields in wire order. The plain readers pass
 * such a function to `ReadWithItsHead`, which supplies the head. The first failed step ends a read
 * with its error, so a caller gets a complete command or none.
 */
#include "transport/tuic/v4/protocol.h"

#include <fmt/format.h>

#include "common/crypto/blake3.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::tuic::v4 {

// Hashes the characters as they stand, with no trimming and no terminator. A trailing space
// therefore gives another digest, and both ends must hold the same bytes.
std::array<std::uint8_t, 32> GenTKN(std::string_view token) {
  return common::crypto::Blake3Sum(std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
}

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
    case CommandType::Response:
      return "Response";
  }
  // The cast lets the enum be formatted as a number; 5 prints as 0x5, without zero padding.
  return fmt::format("UnknowCommand: {:#x}", static_cast<unsigned>(t));
}

void Authenticate::WriteTo(Bytes& out) const {
  head.WriteTo(out);
  for (auto b : TKN) out.push_back(static_cast<std::byte>(b));
}

Task<Result<Authenticate>> ReadAuthenticateWithHead(CommandHead head, Reader& r) {
  if (auto ok = CheckCommandType(head, CommandType::Authenticate); !ok) co_return Fail(ok.error());
  Authenticate a;
  a.head = head;
  if (auto ok = co_await r.ReadFull(std::as_writable_bytes(std::span(a.TKN))); !ok) co_return Fail(ok.error());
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

Task<Result<Connect>> ReadConnect(Reader& r) { return ReadWithItsHead<CommandType>(r, ReadConnectWithHead); }

void Response::WriteTo(Bytes& out) const {
  head.WriteTo(out);
  out.push_back(static_cast<std::byte>(REPLY));
}

Task<Result<Response>> ReadResponseWithHead(CommandHead head, Reader& r) {
  if (auto ok = CheckCommandType(head, CommandType::Response); !ok) co_return Fail(ok.error());
  // Any byte is accepted here; `IsSucceed` decides later what it means.
  auto reply = co_await ReadU8(r);
  if (!reply) co_return Fail(reply.error());
  co_return Response{head, *reply};
}

Task<Result<Response>> ReadResponse(Reader& r) { return ReadWithItsHead<CommandType>(r, ReadResponseWithHead); }

// `LEN` is written as it stands and not derived from `DATA`, so the caller must set the two alike.
// Otherwise the peer takes the wrong number of bytes as payload.
void Packet::WriteTo(Bytes& out) const {
  head.WriteTo(out);
  PutU32(out, ASSOC_ID);
  PutU16(out, LEN);
  WriteAddress(ADDR, out);
  out.insert(out.end(), DATA.begin(), DATA.end());
}

Task<Result<Packet>> ReadPacketWithHead(CommandHead head, Reader& r) {
  if (auto ok = CheckCommandType(head, CommandType::Packet); !ok) co_return Fail(ok.error());
  Packet p;
  p.head = head;
  auto assoc = co_await ReadU32(r);
  if (!assoc) co_return Fail(assoc.error());
  auto len = co_await ReadU16(r);
  if (!len) co_return Fail(len.error());
  auto addr = co_await ReadAddress(r);
  if (!addr) co_return Fail(addr.error());
  p.ASSOC_ID = *assoc;
  p.LEN = *len;
  p.ADDR = std::move(*addr);
  // `ReadFull` fills exactly the span it is given, so the buffer gets its size first. `LEN` has 16
  // bits, which bounds this allocation at 65535 bytes, and whatever follows the payload stays in
  // the reader.
  p.DATA.resize(p.LEN);
  if (auto ok = co_await r.ReadFull(p.DATA); !ok) co_return Fail(ok.error());
  co_return p;
}

Task<Result<Packet>> ReadPacket(Reader& r) { return ReadWithItsHead<CommandType>(r, ReadPacketWithHead); }

void Dissociate::WriteTo(Bytes& out) const {
  head.WriteTo(out);
  PutU32(out, ASSOC_ID);
}

Task<Result<Dissociate>> ReadDissociateWithHead(CommandHead head, Reader& r) {
  if (auto ok = CheckCommandType(head, CommandType::Dissociate); !ok) co_return Fail(ok.error());
  auto assoc = co_await ReadU32(r);
  if (!assoc) co_return Fail(assoc.error());
  co_return Dissociate{head, *assoc};
}

}  // namespace zentra::transport::tuic::v4
