/*
 * Encodes and decodes the integers and addresses inside TUIC commands, and builds addresses from
 * the engine's own types. Integers are big-endian. A domain's `ADDR` keeps its length byte in
 * front of the name, so writing copies it as it is, while code that wants the text skips one byte.
 * Readers take exactly the bytes a field needs and pass on the first error, leaving what follows
 * in the source.
 */
#include "transport/tuic/common/wire.h"

#include <fmt/format.h>

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::tuic {

namespace netip = common::netip;

namespace {

void PutRaw(Bytes& out, std::span<const std::uint8_t> b) {
  for (auto x : b) out.push_back(static_cast<std::byte>(x));
}

// N is at most 4, since the value is gathered in 32 bits.
template <std::size_t N>
Task<Result<std::uint32_t>> ReadBigEndian(Reader& r) {
  std::byte b[N];
  if (auto ok = co_await r.ReadFull(b); !ok) co_return Fail(ok.error());
  std::uint32_t v = 0;
  // Bytes 0x01 0x02 give 1, then 1 × 256 + 2 = 258.
  for (auto x : b) v = v << 8 | static_cast<std::uint32_t>(x);
  co_return v;
}

}  // namespace

void PutU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::byte>(v >> 8));
  out.push_back(static_cast<std::byte>(v));
}

void PutU32(Bytes& out, std::uint32_t v) {
  // High half first, which keeps all four bytes in big-endian order.
  PutU16(out, static_cast<std::uint16_t>(v >> 16));
  PutU16(out, static_cast<std::uint16_t>(v));
}

Task<Result<std::uint8_t>> ReadU8(Reader& r) {
  auto v = co_await ReadBigEndian<1>(r);
  if (!v) co_return Fail(v.error());
  co_return static_cast<std::uint8_t>(*v);
}

Task<Result<std::uint16_t>> ReadU16(Reader& r) {
  auto v = co_await ReadBigEndian<2>(r);
  if (!v) co_return Fail(v.error());
  co_return static_cast<std::uint16_t>(*v);
}

Task<Result<std::uint32_t>> ReadU32(Reader& r) { return ReadBigEndian<4>(r); }

Bytes Address::SocksAddr() const {
  Bytes out;
  // Three more than the address: one kind byte and two port bytes.
  out.reserve(ADDR.size() + 3);
  // SOCKS numbers the kinds differently from TUIC, so the type is mapped, not copied; an unknown
  // type becomes 0. The address bytes need no change, as SOCKS also puts a length byte before a
  // domain.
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
    // Brackets keep a colon in the name apart from the port's: name "a:b" with port 53 gives
    // "[a:b]:53".
    if (name.find(':') != std::string::npos) return fmt::format("[{}]:{}", name, PORT);
    return fmt::format("{}:{}", name, PORT);
  }
  return UDPAddr().String();
}

void WriteAddress(const Address& a, Bytes& out, AddressForm form) {
  out.push_back(static_cast<std::byte>(a.TYPE));
  // In this form an absent address is the type byte alone, with no port; `ReadAddress` stops at
  // the same place, and the two must stay in step.
  if (form == AddressForm::kV5 && a.TYPE == kAddressNone) return;
  out.insert(out.end(), a.ADDR.begin(), a.ADDR.end());
  PutU16(out, a.PORT);
}

Task<Result<Address>> ReadAddress(Reader& r, AddressForm form) {
  Address a;
  auto kind = co_await ReadU8(r);
  if (!kind) co_return Fail(kind.error());
  a.TYPE = *kind;
  switch (a.TYPE) {
    case kAddressDomain: {
      auto len = co_await ReadU8(r);
      if (!len) co_return Fail(len.error());
      // One byte more than the name, for the length: "abc" is stored as 3, 'a', 'b', 'c'. The
      // length is a single byte, so input can ask for at most 256 bytes here.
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
      break;  // any other kind: no address bytes
  }
  if (form == AddressForm::kV5 && a.TYPE == kAddressNone) co_return a;
  auto port = co_await ReadU16(r);
  if (!port) co_return Fail(port.error());
  a.PORT = *port;
  co_return a;
}

Address NewAddress(const constant::Metadata& m) {
  Address a;
  a.PORT = m.DstPort;
  // A host name wins over an IP address in the same record. With neither, the result is a domain
  // of length 0.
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
  // Tries the structured address first, then the text as IP and port; only what is neither is
  // parsed as a host name with a port, and a failure there is returned to the caller.
  if (auto ap = a.AddrPort(); ap && ap->Addr().IsValid()) return NewAddressAddrPort(*ap);
  const std::string text = a.String();
  if (auto ap = netip::ParseAddrPort(text)) return NewAddressAddrPort(*ap);
  constant::Metadata m;
  if (auto set = m.SetRemoteAddress(text); !set) return Fail(set.error());
  return NewAddress(m);
}

}  // namespace zentra::transport::tuic
