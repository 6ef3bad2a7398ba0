#include "transport/tuic/v5/protocol.h"

#include <fmt/format.h>

#include "transport/quic/quic.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::tuic::v5 {

namespace netip = common::netip;

namespace {

void PutU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::byte>(v >> 8));
  out.push_back(static_cast<std::byte>(v));
}

void PutRaw(Bytes& out, std::span<const std::uint8_t> b) {
  for (auto x : b) out.push_back(static_cast<std::byte>(x));
}

Task<Result<std::uint8_t>> ReadU8(Reader& r) {
  std::byte b[1];
  if (auto ok = co_await r.ReadFull(b); !ok) co_return Fail(ok.error());
  co_return static_cast<std::uint8_t>(b[0]);
}

Task<Result<std::uint16_t>> ReadU16(Reader& r) {
  std::byte b[2];
  if (auto ok = co_await r.ReadFull(b); !ok) co_return Fail(ok.error());
  co_return static_cast<std::uint16_t>(static_cast<unsigned>(b[0]) << 8 | static_cast<unsigned>(b[1]));
}

Result<void> CheckType(const CommandHead& head, CommandType want) {
  if (head.TYPE != want) return Fail(Errorf("error command type: {}", String(head.TYPE)));
  return {};
}

}  // namespace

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
  return fmt::format("UnknowCommand: {:#x}", static_cast<unsigned>(t));
}

void CommandHead::WriteTo(Bytes& out) const {
  out.push_back(static_cast<std::byte>(VER));
  out.push_back(static_cast<std::byte>(TYPE));
}

Task<Result<CommandHead>> ReadCommandHead(Reader& r) {
  auto ver = co_await ReadU8(r);
  if (!ver) co_return Fail(ver.error());
  auto type = co_await ReadU8(r);
  if (!type) co_return Fail(type.error());
  co_return CommandHead{*ver, static_cast<CommandType>(*type)};
}

// ---- addresses

void Address::WriteTo(Bytes& out) const {
  out.push_back(static_cast<std::byte>(TYPE));
  if (TYPE == kAddressNone) return;
  out.insert(out.end(), ADDR.begin(), ADDR.end());
  PutU16(out, PORT);
}

Bytes Address::SocksAddr() const {
  Bytes out;
  out.reserve(ADDR.size() + 3);
  const std::uint8_t kind = TYPE == kAddressDomain ? 3 : TYPE == kAddressIPv4 ? 1 : TYPE == kAddressIPv6 ? 4 : 0;
  out.push_back(static_cast<std::byte>(kind));
  out.insert(out.end(), ADDR.begin(), ADDR.end());
  PutU16(out, PORT);
  return out;
}

netip::AddrPort Address::UDPAddr() const {
  return {netip::Addr::FromSlice(reinterpret_cast<const std::uint8_t*>(ADDR.data()), ADDR.size()), PORT};
}

std::string Address::String() const {
  if (TYPE == kAddressDomain) {
    std::string name;
    if (!ADDR.empty()) name.assign(reinterpret_cast<const char*>(ADDR.data()) + 1, ADDR.size() - 1);
    if (name.find(':') != std::string::npos) return fmt::format("[{}]:{}", name, PORT);
    return fmt::format("{}:{}", name, PORT);
  }
  return UDPAddr().String();
}

Task<Result<Address>> ReadAddress(Reader& r) {
  Address a;
  auto kind = co_await ReadU8(r);
  if (!kind) co_return Fail(kind.error());
  a.TYPE = *kind;
  switch (a.TYPE) {
    case kAddressDomain: {
      auto len = co_await ReadU8(r);
      if (!len) co_return Fail(len.error());
      a.ADDR.resize(std::size_t{*len} + 1);
      a.ADDR[0] = static_cast<std::byte>(*len);
      if (auto ok = co_await r.ReadFull(std::span(a.ADDR).subspan(1)); !ok) co_return Fail(ok.error());
      break;
    }
    case kAddressIPv4:
    case kAddressIPv6:
      a.ADDR.resize(a.TYPE == kAddressIPv4 ? 4 : 16);
      if (auto ok = co_await r.ReadFull(a.ADDR); !ok) co_return Fail(ok.error());
      break;
    default:
      break;  // any other kind: no address bytes, but a port unless None
  }
  if (a.TYPE != kAddressNone) {
    auto port = co_await ReadU16(r);
    if (!port) co_return Fail(port.error());
    a.PORT = *port;
  }
  co_return a;
}

Address NewAddress(const constant::Metadata& m) {
  Address a;
  a.PORT = m.DstPort;
  if (!m.Host.empty() || !m.DstIP.IsValid()) {
    // The length byte holds only the low 8 bits; longer names cannot be
    // written, so they are cut to what it can say.
    const std::size_t n = std::min<std::size_t>(m.Host.size(), 255);
    a.TYPE = kAddressDomain;
    a.ADDR.push_back(static_cast<std::byte>(n));
    for (std::size_t i = 0; i < n; ++i) a.ADDR.push_back(static_cast<std::byte>(m.Host[i]));
  } else if (m.DstIP.Is4()) {
    a.TYPE = kAddressIPv4;
    PutRaw(a.ADDR, m.DstIP.As4());
  } else {
    a.TYPE = kAddressIPv6;
    PutRaw(a.ADDR, m.DstIP.As16());
  }
  return a;
}

Address NewAddressAddrPort(const netip::AddrPort& ap) {
  Address a;
  a.PORT = ap.Port();
  const netip::Addr ip = ap.Addr().Unmap();
  if (ip.IsValid() && ip.Is4()) {
    a.TYPE = kAddressIPv4;
    PutRaw(a.ADDR, ip.As4());
  } else {
    a.TYPE = kAddressIPv6;
    if (ip.IsValid()) PutRaw(a.ADDR, ip.As16());
  }
  return a;
}

Result<Address> NewAddressNetAddr(const constant::NetAddr& a) {
  if (auto ap = a.AddrPort(); ap && ap->Addr().IsValid()) return NewAddressAddrPort(*ap);
  const std::string text = a.String();
  if (auto ap = netip::ParseAddrPort(text)) return NewAddressAddrPort(*ap);
  constant::Metadata m;
  if (auto set = m.SetRemoteAddress(text); !set) return Fail(set.error());
  return NewAddress(m);
}

// ---- commands

void Authenticate::WriteTo(Bytes& out) const {
  head.WriteTo(out);
  PutRaw(out, UUID);
  PutRaw(out, TOKEN);
}

Task<Result<Authenticate>> ReadAuthenticateWithHead(CommandHead head, Reader& r) {
  if (auto ok = CheckType(head, CommandType::Authenticate); !ok) co_return Fail(ok.error());
  Authenticate a;
  a.head = head;
  if (auto ok = co_await r.ReadFull(std::as_writable_bytes(std::span(a.UUID))); !ok) co_return Fail(ok.error());
  if (auto ok = co_await r.ReadFull(std::as_writable_bytes(std::span(a.TOKEN))); !ok) co_return Fail(ok.error());
  co_return a;
}

void Connect::WriteTo(Bytes& out) const {
  head.WriteTo(out);
  ADDR.WriteTo(out);
}

Task<Result<Connect>> ReadConnectWithHead(CommandHead head, Reader& r) {
  if (auto ok = CheckType(head, CommandType::Connect); !ok) co_return Fail(ok.error());
  auto addr = co_await ReadAddress(r);
  if (!addr) co_return Fail(addr.error());
  co_return Connect{head, std::move(*addr)};
}

Task<Result<Connect>> ReadConnect(Reader& r) {
  auto head = co_await ReadCommandHead(r);
  if (!head) co_return Fail(head.error());
  co_return co_await ReadConnectWithHead(*head, r);
}

void Packet::WriteTo(Bytes& out) const {
  head.WriteTo(out);
  PutU16(out, ASSOC_ID);
  PutU16(out, PKT_ID);
  out.push_back(static_cast<std::byte>(FRAG_TOTAL));
  out.push_back(static_cast<std::byte>(FRAG_ID));
  PutU16(out, SIZE);
  ADDR.WriteTo(out);
  out.insert(out.end(), DATA.begin(), DATA.end());
}

Task<Result<Packet>> ReadPacketWithHead(CommandHead head, Reader& r) {
  if (auto ok = CheckType(head, CommandType::Packet); !ok) co_return Fail(ok.error());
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
  p.DATA.resize(p.SIZE);
  if (auto ok = co_await r.ReadFull(p.DATA); !ok) co_return Fail(ok.error());
  co_return p;
}

Task<Result<Packet>> ReadPacket(Reader& r) {
  auto head = co_await ReadCommandHead(r);
  if (!head) co_return Fail(head.error());
  co_return co_await ReadPacketWithHead(*head, r);
}

void Dissociate::WriteTo(Bytes& out) const {
  head.WriteTo(out);
  PutU16(out, ASSOC_ID);
}

Task<Result<Dissociate>> ReadDissociateWithHead(CommandHead head, Reader& r) {
  if (auto ok = CheckType(head, CommandType::Dissociate); !ok) co_return Fail(ok.error());
  auto assoc = co_await ReadU16(r);
  if (!assoc) co_return Fail(assoc.error());
  co_return Dissociate{head, *assoc};
}

Result<std::array<std::uint8_t, 32>> GenToken(const quic::Connection& conn, const std::array<std::uint8_t, 16>& uuid,
                                               std::string_view password) {
  const std::string_view label(reinterpret_cast<const char*>(uuid.data()), uuid.size());
  auto km = conn.ExportKeyingMaterial(label, password, 32);
  if (!km) return Fail(km.error());
  if (km->size() != 32) return Fail(Error("tuic: keying material of the wrong size"));
  std::array<std::uint8_t, 32> token{};
  std::memcpy(token.data(), km->data(), token.size());
  return token;
}

}  // namespace zentra::transport::tuic::v5
