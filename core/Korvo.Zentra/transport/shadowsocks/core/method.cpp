/*
 * Maps an exact method name and password to a `Method` holding one `Cipher`, and adds the SOCKS
 * address that tells the server where traffic goes. `Method::New` tries "none", the 2022 methods,
 * `MethodOnlyAEAD` and the registry names, in that order. The dial functions put the cipher around
 * the raw connection first and the address handling on top, so the address passes through the
 * cipher like payload. On datagram replies the order is reversed: the cipher's read comes first,
 * then the address is split off.
 */
#include "transport/shadowsocks/core/method.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>

#include "common/buf/conn.h"
#include "common/netip/addr.h"
#include "common/pool/buffer_pool.h"
#include "ntp/ntp.h"

namespace zentra::transport::shadowsocks::core {

namespace net = common::net;
namespace packet = common::net::packet;

namespace {

// The request header rides on the first write.
class EarlyRequestConn final : public common::buf::ConnWrapper {
 public:
  EarlyRequestConn(net::ConnPtr inner, socks5::Addr header) : ConnWrapper(std::move(inner)), header_(std::move(header)) {}

  // A non-empty `header_` means the request is still unsent. With an IPv4 target the header has 7
  // bytes, so a first write of 100 bytes reaches the inner stream as one write of 107 and reports
  // 100. An empty first write still sends the header.
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    if (header_.empty()) co_return co_await inner().Write(from);
    std::vector<std::byte> first(header_.size() + from.size());
    std::memcpy(first.data(), header_.data(), header_.size());
    if (!from.empty()) std::memcpy(first.data() + header_.size(), from.data(), from.size());
    // Cleared once the bytes are copied and before the await, so a later write cannot send the
    // header again.
    header_.clear();
    auto w = co_await inner().Write(first);
    if (!w) co_return Fail(w.error());
    // Reports the caller's own bytes only; counting the header would give more than was passed in.
    co_return from.size();
  }
  // The qualified call selects `ExtendedConn`'s version over the one in `ConnWrapper`. A first
  // buffer handed straight to `inner()` would leave without the request header.
  Task<Result<void>> WriteBuffer(common::buf::Buffer b) override { return ExtendedConn::WriteBuffer(std::move(b)); }
  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override { return ExtendedConn::ReadBuffer(b); }

 private:
  socks5::Addr header_;
};

// The engine address of an IP or domain SOCKS address.
net::Addr AddrOf(std::span<const std::uint8_t> a) {
  // Expects one complete SOCKS address: a type byte, the address, then the port in big-endian
  // order. No lengths are checked here; the callers pass what `SplitAddr` accepted. Port bytes
  // 0x01 0xBB give 256 + 187 = 443.
  switch (a[0]) {
    case socks5::kAtypIPv4:
      return {"udp", common::netip::Addr::From4({a[1], a[2], a[3], a[4]}).String(),
              static_cast<std::uint16_t>(a[5] << 8 | a[6])};
    case socks5::kAtypIPv6: {
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), a.data() + 1, 16);
      return {"udp", common::netip::Addr::From16(b).Unmap().String(), static_cast<std::uint16_t>(a[17] << 8 | a[18])};
    }
    // Any other type is read as a domain: `a[1]` is the name's length and the name starts at
    // `a[2]`. For the two-letter name "ab" the port is therefore at `a[4]` and `a[5]`.
    default:
      return {"udp", std::string(reinterpret_cast<const char*>(a.data() + 2), a[1]),
              static_cast<std::uint16_t>(a[2 + a[1]] << 8 | a[3 + a[1]])};
  }
}

const Error ErrAddress{"shadowsocks: bad address in datagram"};

// Puts each datagram's destination in front of it and sends it to the server;
// takes each reply's source from its front.
class AddrPacketConn final : public packet::ForwardEnhancePacketConn {
 public:
  AddrPacketConn(packet::EnhancePacketConnPtr inner, net::Addr server)
      : ForwardEnhancePacketConn(std::move(inner)), server_(std::move(server)) {}

  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr& to) override {
    auto addr = socks5::ParseAddrToSocksAddr(to);
    if (!addr) co_return Fail(socks5::ErrAddressInvalid);
    // Address and payload must share one datagram, so they are joined in a single buffer: 7 bytes
    // of IPv4 address and 1400 of payload make 1407. The buffer lives in the coroutine frame and
    // so outlasts the awaited send.
    common::pool::PooledBuffer buf(addr->size() + from.size());
    std::memcpy(buf.data(), addr->data(), addr->size());
    if (!from.empty()) std::memcpy(buf.data() + addr->size(), from.data(), from.size());
    // The packet itself goes to `server_`; `to` survives only as the address in front of the
    // payload.
    auto w = co_await inner_->WriteTo(std::span<const std::byte>(buf.data(), buf.size()), server_);
    if (!w) co_return Fail(w.error());
    co_return from.size();
  }
  // The datagram lands in `into` with its address still in front, so the caller's buffer needs
  // room for both, not just for the payload.
  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override {
    auto got = co_await inner_->ReadFrom(into);
    if (!got) co_return Fail(got.error());
    auto view = std::span(reinterpret_cast<const std::uint8_t*>(into.data()), got->size);
    auto addr = socks5::SplitAddr(view);
    if (!addr) co_return Fail(ErrAddress);
    const std::size_t n = got->size - addr->size();
    // `memmove` is required because source and target overlap: the payload shifts forward by only
    // the length of the address.
    std::memmove(into.data(), into.data() + addr->size(), n);
    co_return net::Received{n, AddrOf(*addr)};
  }
  Task<packet::WaitRead> WaitReadFrom() override {
    auto r = co_await inner_->WaitReadFrom();
    if (r.err) co_return r;
    auto view = std::span(reinterpret_cast<const std::uint8_t*>(r.data.data()), r.data.size());
    auto addr = socks5::SplitAddr(view);
    if (!addr) {
      // `put` is called here because the result returned next does not carry it. The data must not
      // be touched after this.
      r.put();
      co_return packet::WaitRead{{}, {}, std::move(r.addr), ErrAddress};
    }
    r.addr = AddrOf(*addr);
    // Narrows the span past the address instead of moving bytes. `r` keeps its `put`, so the
    // release stays with the caller.
    r.data = r.data.subspan(addr->size());
    co_return r;
  }

 private:
  net::Addr server_;
};

// The method names and the registry names they stand for.
const std::map<std::string, std::string, std::less<>>& MethodNames() {
  // Lookup is case-sensitive, and each value is a key of the tables behind `PickCipher`.
  // "xchacha8-ietf-poly1305" is left out because `MethodOnlyAEAD` answers for it earlier.
  static const std::map<std::string, std::string, std::less<>> t{
      {"aes-128-gcm", "AEAD_AES_128_GCM"},
      {"aes-192-gcm", "AEAD_AES_192_GCM"},
      {"aes-256-gcm", "AEAD_AES_256_GCM"},
      {"chacha20-ietf-poly1305", "AEAD_CHACHA20_POLY1305"},
      {"xchacha20-ietf-poly1305", "AEAD_XCHACHA20_POLY1305"},
      {"chacha8-ietf-poly1305", "AEAD_CHACHA8_POLY1305"},
      {"aes-128-ccm", "AEAD_AES_128_CCM"},
      {"aes-192-ccm", "AEAD_AES_192_CCM"},
      {"aes-256-ccm", "AEAD_AES_256_CCM"},
      {"aes-128-ctr", "AES-128-CTR"},
      {"aes-192-ctr", "AES-192-CTR"},
      {"aes-256-ctr", "AES-256-CTR"},
      {"aes-128-cfb", "AES-128-CFB"},
      {"aes-192-cfb", "AES-192-CFB"},
      {"aes-256-cfb", "AES-256-CFB"},
      {"rc4-md5", "RC4-MD5"},
      {"chacha20-ietf", "CHACHA20-IETF"},
      {"xchacha20", "XCHACHA20"},
      {"chacha20", "CHACHA20"},
  };
  return t;
}

// The fallback reads `ntp::Now()` at each call rather than once, so the time keeps advancing.
ss2022::Clock ClockOr(ss2022::Clock c) {
  if (c) return c;
  return [] { return ntp::Now(); };
}

// A 2022 method as a cipher of one side.
class Cipher2022 final : public Cipher {
 public:
  // `server` fixes the side for the object's whole life; streams and datagrams both follow it.
  Cipher2022(ss2022::MethodPtr m, bool server) : m_(std::move(m)), server_(server) {}
  packet::EnhancePacketConnPtr PacketConn(packet::EnhancePacketConnPtr pc) const override {
    return server_ ? m_->ServerPacketConn(std::move(pc)) : m_->ClientPacketConn(std::move(pc));
  }
  net::ConnPtr StreamConn(net::ConnPtr c) const override {
    return server_ ? m_->ServerConn(std::move(c)) : m_->ClientConn(std::move(c));
  }

 private:
  ss2022::MethodPtr m_;
  bool server_;
};

}  // namespace

Result<MethodPtr> Method::New(std::string_view name, std::string_view password, Clock clock) {
  // Uses `new` because the constructor is private and `std::make_shared` could not reach it.
  // Standing before the password checks, this branch accepts an empty password.
  if (name == "none") return MethodPtr(new Method(std::string(name), Dummy()));
  if (ss2022::Method::Known(name)) {
    auto m = ss2022::Method::NewClient(name, password, ClockOr(std::move(clock)));
    if (!m) return Fail(m.error());
    return MethodPtr(new Method(std::string(name), std::make_shared<Cipher2022>(std::move(*m), false)));
  }
  // Three outcomes: no value means the name is not in that table and the search goes on; a value
  // holds either an error, which ends the search, or the finished cipher.
  if (auto extra = MethodOnlyAEAD(name, password)) {
    if (!*extra) return Fail(extra->error());
    return MethodPtr(new Method(std::string(name), std::move(**extra)));
  }
  auto it = MethodNames().find(name);
  if (it == MethodNames().end()) return Fail(Errorf("unknown method: {}", name));
  // Checked after the name, so an unknown method with an empty password is still reported as
  // unknown.
  if (password.empty()) return Fail(ErrMissingPassword);
  // The empty key makes `PickCipher` derive one from the password, with the length its table
  // gives.
  auto c = PickCipher(it->second, {}, password);
  if (!c) return Fail(c.error());
  return MethodPtr(new Method(std::string(name), std::move(*c)));
}

std::optional<Result<CipherPtr>> MethodOnlyAEAD(std::string_view name, std::string_view password) {
  // `std::function` lets plain maker functions and the lambda that fixes the round count share one
  // table.
  struct Entry {
    std::size_t key;
    std::function<Result<shadowaead::CipherPtr>(std::span<const std::uint8_t>)> make;
  };
  static const std::map<std::string, Entry, std::less<>> table{
      // The method name means eight rounds, unlike the registry's entry.
      {"xchacha8-ietf-poly1305", {32, [](auto k) { return shadowaead::XChachaPoly1305Rounds(k, 8); }}},
      {"aes-128-gcm-siv", {16, shadowaead::AESGCMSIV}},
      {"aes-256-gcm-siv", {32, shadowaead::AESGCMSIV}},
      {"aegis-128l", {16, shadowaead::AEGIS128L}},
      {"aegis-256", {32, shadowaead::AEGIS256}},
      {"deoxys-ii-256-128", {32, shadowaead::DeoxysII256}},
      {"ascon128", {16, shadowaead::Ascon128}},
      {"ascon128a", {16, shadowaead::Ascon128a}},
      {"rabbit128-poly1305", {16, shadowaead::Rabbit128Poly1305}},
      {"aez-384", {48, shadowaead::AEZ384}},
      {"lea-128-gcm", {16, shadowaead::LEAGCM}},
      {"lea-192-gcm", {24, shadowaead::LEAGCM}},
      {"lea-256-gcm", {32, shadowaead::LEAGCM}},
  };
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  if (password.empty()) return Result<CipherPtr>(Fail(ErrMissingPassword));
  // The derived key is a temporary that lives until the call ends, so the maker can read it
  // through its span. "aez-384" needs 48 bytes, exactly three digests.
  auto c = it->second.make(Kdf(password, it->second.key));
  if (!c) return Result<CipherPtr>(Fail(c.error()));
  return Result<CipherPtr>(AeadFrom(std::move(*c)));
}

Result<CipherPtr> Method::Server2022(std::string_view name, std::string_view psk, Clock clock) {
  auto m = ss2022::Method::NewServer(name, psk, ClockOr(std::move(clock)));
  if (!m) return Fail(m.error());
  return CipherPtr(std::make_shared<Cipher2022>(std::move(*m), true));
}

// `destination` is a reference held by a coroutine, so it must stay alive, as must this `Method`,
// until the task finishes. If the write fails, the wrapped connection is dropped with `s`.
Task<Result<net::ConnPtr>> Method::DialConn(net::ConnPtr c, const socks5::Addr& destination) const {
  auto s = cipher_->StreamConn(std::move(c));
  auto w = co_await s->Write(std::as_bytes(std::span(destination)));
  if (!w) co_return Fail(w.error());
  co_return s;
}

// Takes the address by value because it has to be kept until the first write. Wrapping outside the
// cipher sends header and first payload through it in a single write.
net::ConnPtr Method::DialEarlyConn(net::ConnPtr c, socks5::Addr destination) const {
  return std::make_unique<EarlyRequestConn>(cipher_->StreamConn(std::move(c)), std::move(destination));
}

// The address layer sits outside the cipher: outgoing datagrams get their address before
// encryption, and replies are decrypted before it is split off.
packet::EnhancePacketConnPtr Method::DialPacketConn(packet::EnhancePacketConnPtr pc, net::Addr server) const {
  return std::make_unique<AddrPacketConn>(cipher_->PacketConn(std::move(pc)), std::move(server));
}

}  // namespace zentra::transport::shadowsocks::core
