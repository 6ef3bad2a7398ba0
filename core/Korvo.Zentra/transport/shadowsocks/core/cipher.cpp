#include "transport/shadowsocks/core/cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "common/netip/addr.h"
#include "common/pool/pool.h"
#include "transport/shadowsocks/shadowaead/conn.h"
#include "transport/shadowsocks/shadowstream/conn.h"

namespace zentra::transport::shadowsocks::core {

namespace net = common::net;
namespace packet = common::net::packet;

namespace {

template <class Family>
struct Entry {
  std::size_t key_size;
  Result<Family> (*make)(std::span<const std::uint8_t>);
};

using AeadEntry = Entry<shadowaead::CipherPtr>;
using StreamEntry = Entry<shadowstream::CipherPtr>;

const std::map<std::string, AeadEntry, std::less<>>& AeadTable() {
  static const std::map<std::string, AeadEntry, std::less<>> t{
      {"AEAD_AES_128_GCM", {16, shadowaead::AESGCM}},
      {"AEAD_AES_192_GCM", {24, shadowaead::AESGCM}},
      {"AEAD_AES_256_GCM", {32, shadowaead::AESGCM}},
      {"AEAD_CHACHA20_POLY1305", {32, shadowaead::Chacha20Poly1305}},
      {"AEAD_XCHACHA20_POLY1305", {32, shadowaead::XChacha20Poly1305}},
      {"AEAD_CHACHA8_POLY1305", {32, shadowaead::Chacha8Poly1305}},
      {"AEAD_XCHACHA8_POLY1305", {32, shadowaead::XChacha8Poly1305}},
      {"AEAD_AES_128_CCM", {16, shadowaead::AESCCM}},
      {"AEAD_AES_192_CCM", {24, shadowaead::AESCCM}},
      {"AEAD_AES_256_CCM", {32, shadowaead::AESCCM}},
  };
  return t;
}

const std::map<std::string, StreamEntry, std::less<>>& StreamTable() {
  static const std::map<std::string, StreamEntry, std::less<>> t{
      {"RC4-MD5", {16, shadowstream::RC4MD5}},
      {"AES-128-CTR", {16, shadowstream::AESCTR}},
      {"AES-192-CTR", {24, shadowstream::AESCTR}},
      {"AES-256-CTR", {32, shadowstream::AESCTR}},
      {"AES-128-CFB", {16, shadowstream::AESCFB}},
      {"AES-192-CFB", {24, shadowstream::AESCFB}},
      {"AES-256-CFB", {32, shadowstream::AESCFB}},
      {"CHACHA20", {32, shadowstream::ChaCha20}},
      {"CHACHA20-IETF", {32, shadowstream::Chacha20IETF}},
      {"XCHACHA20", {32, shadowstream::Xchacha20}},
  };
  return t;
}

const std::map<std::string, std::string, std::less<>>& Aliases() {
  static const std::map<std::string, std::string, std::less<>> t{
      {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"}, {"XCHACHA20-IETF-POLY1305", "AEAD_XCHACHA20_POLY1305"},
      {"CHACHA8-IETF-POLY1305", "AEAD_CHACHA8_POLY1305"},   {"XCHACHA8-IETF-POLY1305", "AEAD_XCHACHA8_POLY1305"},
      {"AES-128-GCM", "AEAD_AES_128_GCM"},                  {"AES-192-GCM", "AEAD_AES_192_GCM"},
      {"AES-256-GCM", "AEAD_AES_256_GCM"},                  {"AES-128-CCM", "AEAD_AES_128_CCM"},
      {"AES-192-CCM", "AEAD_AES_192_CCM"},                  {"AES-256-CCM", "AEAD_AES_256_CCM"},
  };
  return t;
}

class AeadCipher final : public Cipher {
 public:
  explicit AeadCipher(shadowaead::CipherPtr c) : c_(std::move(c)) {}
  packet::EnhancePacketConnPtr PacketConn(packet::EnhancePacketConnPtr pc) const override {
    return std::make_unique<shadowaead::PacketConn>(std::move(pc), c_);
  }
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return std::make_unique<shadowaead::Conn>(std::move(c), c_); }

 private:
  shadowaead::CipherPtr c_;
};

class StreamCipher final : public Cipher {
 public:
  explicit StreamCipher(shadowstream::CipherPtr c) : c_(std::move(c)) {}
  packet::EnhancePacketConnPtr PacketConn(packet::EnhancePacketConnPtr pc) const override {
    return std::make_unique<shadowstream::PacketConn>(std::move(pc), c_);
  }
  net::ConnPtr StreamConn(net::ConnPtr c) const override {
    return std::make_unique<shadowstream::Conn>(std::move(c), c_);
  }

 private:
  shadowstream::CipherPtr c_;
};

class Dummy final : public Cipher {
 public:
  packet::EnhancePacketConnPtr PacketConn(packet::EnhancePacketConnPtr pc) const override { return pc; }
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return c; }
};

template <class Family, class Table, class Wrap>
Result<CipherPtr> Build(const Table& table, std::string_view name, std::span<const std::uint8_t> key,
                        std::string_view password, bool& found) {
  auto it = table.find(name);
  if (it == table.end()) return Fail(ErrCipherNotSupported);
  found = true;
  Bytes k(key.begin(), key.end());
  if (k.empty()) k = Kdf(password, it->second.key_size);
  if (k.size() != it->second.key_size) return Fail(shadowaead::KeySizeError(it->second.key_size));
  auto c = it->second.make(k);
  OPENSSL_cleanse(k.data(), k.size());
  if (!c) return Fail(c.error());
  CipherPtr out = std::make_shared<Wrap>(std::move(*c));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

// ---- The client methods.

// The request header rides on the first write.
class EarlyRequestConn final : public common::buf::ConnWrapper {
 public:
  EarlyRequestConn(net::ConnPtr inner, socks5::Addr header) : ConnWrapper(std::move(inner)), header_(std::move(header)) {}

  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    if (header_.empty()) co_return co_await inner().Write(from);
    std::vector<std::byte> first(header_.size() + from.size());
    std::memcpy(first.data(), header_.data(), header_.size());
    if (!from.empty()) std::memcpy(first.data() + header_.size(), from.data(), from.size());
    header_.clear();
    auto w = co_await inner().Write(first);
    if (!w) co_return Fail(w.error());
    co_return from.size();
  }
  Task<Result<void>> WriteBuffer(common::buf::Buffer b) override { return ExtendedConn::WriteBuffer(std::move(b)); }
  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override { return ExtendedConn::ReadBuffer(b); }

 private:
  socks5::Addr header_;
};

// The engine address of an IP or domain SOCKS address.
net::Addr AddrOf(std::span<const std::uint8_t> a) {
  switch (a[0]) {
    case socks5::kAtypIPv4:
      return {"udp", common::netip::Addr::From4({a[1], a[2], a[3], a[4]}).String(),
              static_cast<std::uint16_t>(a[5] << 8 | a[6])};
    case socks5::kAtypIPv6: {
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), a.data() + 1, 16);
      return {"udp", common::netip::Addr::From16(b).Unmap().String(), static_cast<std::uint16_t>(a[17] << 8 | a[18])};
    }
    default:
      return {"udp", std::string(reinterpret_cast<const char*>(a.data() + 2), a[1]),
              static_cast<std::uint16_t>(a[2 + a[1]] << 8 | a[3 + a[1]])};
  }
}

const Error ErrAddress{"shadowsocks: bad address in datagram"};

// Puts each datagram's destination in front of it, and takes each reply's
// source from its front.
class AddrPacketConn final : public packet::EnhancePacketConn, public net::Wrapper {
 public:
  explicit AddrPacketConn(packet::EnhancePacketConnPtr inner) : inner_(std::move(inner)) {}

  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr& to) override {
    auto addr = socks5::ParseAddrToSocksAddr(to);
    if (!addr) co_return Fail(socks5::ErrAddressInvalid);
    common::pool::PooledBuffer buf(addr->size() + from.size());
    std::memcpy(buf.data(), addr->data(), addr->size());
    if (!from.empty()) std::memcpy(buf.data() + addr->size(), from.data(), from.size());
    auto w = co_await inner_->WriteTo(std::span<const std::byte>(buf.data(), buf.size()), to);
    if (!w) co_return Fail(w.error());
    co_return from.size();
  }
  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override {
    auto got = co_await inner_->ReadFrom(into);
    if (!got) co_return Fail(got.error());
    auto view = std::span(reinterpret_cast<const std::uint8_t*>(into.data()), got->size);
    auto addr = socks5::SplitAddr(view);
    if (!addr) co_return Fail(ErrAddress);
    const std::size_t n = got->size - addr->size();
    std::memmove(into.data(), into.data() + addr->size(), n);
    co_return net::Received{n, AddrOf(*addr)};
  }
  Task<packet::WaitRead> WaitReadFrom() override {
    auto r = co_await inner_->WaitReadFrom();
    if (r.err) co_return r;
    auto view = std::span(reinterpret_cast<const std::uint8_t*>(r.data.data()), r.data.size());
    auto addr = socks5::SplitAddr(view);
    if (!addr) {
      r.put();
      co_return packet::WaitRead{{}, {}, std::move(r.addr), ErrAddress};
    }
    r.addr = AddrOf(*addr);
    r.data = r.data.subspan(addr->size());
    co_return r;
  }
  Result<void> Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(net::Deadline at) override { return inner_->SetDeadline(at); }
  Result<void> SetReadDeadline(net::Deadline at) override { return inner_->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(net::Deadline at) override { return inner_->SetWriteDeadline(at); }
  net::Layer* Upstream() const override { return inner_.get(); }

 private:
  packet::EnhancePacketConnPtr inner_;
};

// The method names and the registry names they stand for.
const std::map<std::string, std::string, std::less<>>& MethodNames() {
  static const std::map<std::string, std::string, std::less<>> t{
      {"aes-128-gcm", "AEAD_AES_128_GCM"},
      {"aes-192-gcm", "AEAD_AES_192_GCM"},
      {"aes-256-gcm", "AEAD_AES_256_GCM"},
      {"chacha20-ietf-poly1305", "AEAD_CHACHA20_POLY1305"},
      {"xchacha20-ietf-poly1305", "AEAD_XCHACHA20_POLY1305"},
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

// Names of the method table that no library on this platform offers yet.
bool Unavailable(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "chacha8-ietf-poly1305",   "xchacha8-ietf-poly1305",       "rabbit128-poly1305",
      "aes-128-gcm-siv",         "aes-256-gcm-siv",              "aegis-128l",
      "aegis-256",               "aez-384",                      "deoxys-ii-256-128",
      "lea-128-gcm",             "lea-192-gcm",                  "lea-256-gcm",
      "ascon128",                "ascon128a",                    "2022-blake3-aes-128-gcm",
      "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305", "2022-blake3-chacha8-poly1305",
      "2022-blake3-aes-128-ccm", "2022-blake3-aes-256-ccm",
  };
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

}  // namespace

Bytes Kdf(std::string_view password, std::size_t size) {
  Bytes out;
  out.reserve(size + 16);
  Bytes prev;
  while (out.size() < size) {
    Bytes msg(prev);
    msg.insert(msg.end(), password.begin(), password.end());
    std::uint8_t digest[16];
    unsigned len = 0;
    EVP_Digest(msg.data(), msg.size(), digest, &len, EVP_md5(), nullptr);
    prev.assign(digest, digest + 16);
    out.insert(out.end(), digest, digest + 16);
  }
  out.resize(size);
  return out;
}

Result<CipherPtr> PickCipher(std::string_view name, std::span<const std::uint8_t> key, std::string_view password) {
  std::string n = Upper(name);
  if (n == "DUMMY") {
    CipherPtr d = std::make_shared<Dummy>();
    return d;
  }
  if (auto a = Aliases().find(n); a != Aliases().end()) n = a->second;
  bool found = false;
  auto aead = Build<shadowaead::CipherPtr, decltype(AeadTable()), AeadCipher>(AeadTable(), n, key, password, found);
  if (found) return aead;
  auto stream =
      Build<shadowstream::CipherPtr, decltype(StreamTable()), StreamCipher>(StreamTable(), n, key, password, found);
  if (found) return stream;
  return Fail(ErrCipherNotSupported);
}

Result<MethodPtr> Method::New(std::string_view name, std::string_view password) {
  if (name == "none") return MethodPtr(new Method(std::string(name), std::make_shared<Dummy>()));
  if (Unavailable(name)) return Fail(Errorf("method {} is not supported on this platform yet", name));
  auto it = MethodNames().find(name);
  if (it == MethodNames().end()) return Fail(Errorf("unknown method: {}", name));
  if (password.empty()) return Fail(ErrMissingPassword);
  auto c = PickCipher(it->second, {}, password);
  if (!c) return Fail(c.error());
  return MethodPtr(new Method(std::string(name), std::move(*c)));
}

Task<Result<net::ConnPtr>> Method::DialConn(net::ConnPtr c, const socks5::Addr& destination) const {
  auto s = cipher_->StreamConn(std::move(c));
  auto w = co_await s->Write(std::as_bytes(std::span(destination)));
  if (!w) co_return Fail(w.error());
  co_return s;
}

net::ConnPtr Method::DialEarlyConn(net::ConnPtr c, socks5::Addr destination) const {
  return std::make_unique<EarlyRequestConn>(cipher_->StreamConn(std::move(c)), std::move(destination));
}

packet::EnhancePacketConnPtr Method::DialPacketConn(packet::EnhancePacketConnPtr pc) const {
  return std::make_unique<AddrPacketConn>(cipher_->PacketConn(std::move(pc)));
}

}  // namespace zentra::transport::shadowsocks::core
