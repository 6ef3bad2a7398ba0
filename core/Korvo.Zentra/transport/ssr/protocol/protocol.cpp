/*
 * Finds a protocol by name and places its codec between the caller and an underlying connection.
 * PickProtocol adds the protocol's overhead to the Base and calls its maker; the protocol then
 * builds a codec per connection and hands it to NewStreamConn or NewPacketConn. The stream wrapper
 * buffers input until a whole frame decodes, while the packet wrapper treats each datagram alone.
 * AuthData is shared by a protocol's streams and gives each a snapshot, from which the codec
 * writes its first header. GetDataLength and InitUserData supply that header's payload size and
 * user identity.
 */
#include "transport/ssr/protocol/protocol.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

#include "common/base64/base64.h"
#include "log/log.h"
#include "transport/shadowsocks/core/cipher.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::ssr::protocol {

namespace net = common::net;
namespace packet = common::net::packet;

namespace {

// The overhead is added to Base::Overhead, which the auth_aes128 and auth_chain_b padding rules
// take into account.
struct ProtocolEntry {
  int overhead;
  ProtocolPtr (*make)(const Base&);
};

const std::map<std::string, ProtocolEntry, std::less<>>& ProtocolRegistry() {
  static const std::map<std::string, ProtocolEntry, std::less<>> t{
      {"auth_aes128_md5", {9, NewAuthAES128MD5}}, {"auth_aes128_sha1", {9, NewAuthAES128SHA1}},
      {"auth_chain_a", {4, NewAuthChainA}},       {"auth_chain_b", {4, NewAuthChainB}},
      {"auth_sha1_v4", {7, NewAuthSHA1V4}},       {"origin", {0, NewOrigin}},
  };
  return t;
}

constexpr std::size_t kSsrReadChunk = 32768;

class SsrProtocolConn final : public common::buf::ConnWrapper {
 public:
  SsrProtocolConn(net::ConnPtr c, std::unique_ptr<StreamCodec> codec)
      : ConnWrapper(std::move(c)), codec_(std::move(codec)) {}

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    // A read that completes no frame reads again: a caller takes no bytes
    // for the end.
    while (off_ == decoded_.size()) {
      // The loop is entered only when the caller has taken everything decoded so far, so nothing
      // unread is lost here.
      decoded_.clear();
      off_ = 0;
      if (scratch_.empty()) scratch_.resize(kSsrReadChunk);
      auto n = co_await inner().Read(std::as_writable_bytes(std::span(scratch_)));
      if (!n) co_return Fail(n.error());
      undecoded_.insert(undecoded_.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(*n));
      // Decode removes whole frames from undecoded_ and leaves a partial one at its front, where
      // the next read appends the rest.
      if (auto r = codec_->Decode(decoded_, undecoded_); !r) co_return Fail(r.error());
    }
    // Surplus bytes wait for later calls: with 250 decoded bytes and a buffer of 100, three calls
    // return 100, 100 and 50 and touch the inner connection once.
    const std::size_t n = std::min(into.size(), decoded_.size() - off_);
    std::memcpy(into.data(), decoded_.data() + off_, n);
    off_ += n;
    co_return n;
  }

  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    Bytes out;
    out.reserve(from.size() + 64);
    auto p = std::span(reinterpret_cast<const std::uint8_t*>(from.data()), from.size());
    if (auto r = codec_->Encode(out, p); !r) co_return Fail(r.error());
    auto w = co_await inner().Write(std::as_bytes(std::span(out)));
    if (!w) co_return Fail(w.error());
    // Reports the caller's own byte count, since the framed output has a different length.
    co_return from.size();
  }
  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override { return ExtendedConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(common::buf::Buffer b) override { return ExtendedConn::WriteBuffer(std::move(b)); }

 private:
  std::unique_ptr<StreamCodec> codec_;
  // undecoded_ holds wire bytes not yet forming a whole frame, decoded_ holds payload of which
  // off_ bytes are already handed out, and scratch_ is allocated on the first read.
  Bytes decoded_, undecoded_, scratch_;
  std::size_t off_ = 0;
};

class SsrProtocolPacketConn final : public packet::ForwardEnhancePacketConn {
 public:
  SsrProtocolPacketConn(packet::EnhancePacketConnPtr pc, std::unique_ptr<PacketCodec> codec)
      : ForwardEnhancePacketConn(std::move(pc)), codec_(std::move(codec)) {}

  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr& to) override {
    Bytes out;
    codec_->EncodePacket(out, std::span(reinterpret_cast<const std::uint8_t*>(from.data()), from.size()));
    auto w = co_await inner_->WriteTo(std::as_bytes(std::span(out)), to);
    if (!w) co_return Fail(w.error());
    co_return from.size();
  }
  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override {
    auto got = co_await inner_->ReadFrom(into);
    if (!got) co_return Fail(got.error());
    // Decoding happens in the caller's buffer, so that buffer needs room for the padding and
    // trailer as well as the payload.
    auto payload = codec_->DecodePacket(std::span(reinterpret_cast<std::uint8_t*>(into.data()), got->size));
    if (!payload) co_return Fail(payload.error());
    // The payload is a view into the same buffer, so the ranges may overlap and memcpy would not
    // do.
    std::memmove(into.data(), payload->data(), payload->size());
    co_return net::Received{payload->size(), std::move(got->from)};
  }
  Task<packet::WaitRead> WaitReadFrom() override {
    auto r = co_await inner_->WaitReadFrom();
    if (r.err) co_return r;
    auto payload = codec_->DecodePacket(std::span(reinterpret_cast<std::uint8_t*>(r.data.data()), r.data.size()));
    if (!payload) {
      // A rejected datagram is released here, because the result returned on failure no longer
      // carries its buffer. On success r keeps its put, and the buffer must stay alive as long as
      // the narrowed r.data is used.
      r.put();
      co_return packet::WaitRead{{}, {}, std::move(r.addr), payload.error()};
    }
    r.data = std::as_writable_bytes(*payload);
    co_return r;
  }

 private:
  std::unique_ptr<PacketCodec> codec_;
};

// origin: no framing at all.
class Origin final : public Protocol {
 public:
  net::ConnPtr StreamConn(net::ConnPtr c, std::span<const std::uint8_t>) override { return c; }
  packet::EnhancePacketConnPtr PacketConn(packet::EnhancePacketConnPtr pc) override { return pc; }
};

}  // namespace

// Changes the caller's base, and does so before make, so that the copy the protocol keeps has the
// full overhead. A second call with the same base would add to it again. An unknown name leaves
// base untouched.
Result<ProtocolPtr> PickProtocol(const std::string& name, Base& base) {
  auto it = ProtocolRegistry().find(name);
  if (it == ProtocolRegistry().end()) return Fail(Errorf("protocol {} not supported", name));
  base.Overhead += it->second.overhead;
  return it->second.make(base);
}

net::ConnPtr NewStreamConn(net::ConnPtr c, std::unique_ptr<StreamCodec> codec) {
  return std::make_unique<SsrProtocolConn>(std::move(c), std::move(codec));
}

packet::EnhancePacketConnPtr NewPacketConn(packet::EnhancePacketConnPtr pc, std::unique_ptr<PacketCodec> codec) {
  return std::make_unique<SsrProtocolPacketConn>(std::move(pc), std::move(codec));
}

// Origin has no state, so one instance serves every caller.
ProtocolPtr NewOrigin(const Base&) {
  static const ProtocolPtr origin = std::make_shared<Origin>();
  return origin;
}

// The lock gives concurrent connections different ids. An id of zero or above 0xFF000000 draws a
// new client id and a new start below 0x1000000, so the increment cannot wrap and the id handed
// out is never zero.
AuthSnapshot AuthData::Next() {
  std::lock_guard lock(mu_);
  if (connection_id_ > 0xFF000000u || connection_id_ == 0) {
    tools::RandBytes(client_id_);
    connection_id_ = static_cast<std::uint32_t>(tools::RandIntn(0x1000000));
  }
  ++connection_id_;
  AuthSnapshot s;
  std::memcpy(s.client_id, client_id_, 4);
  s.connection_id = connection_id_;
  return s;
}

// A connection id of zero, or one above 0xFF000000, does not last: the next call to Next replaces
// both values with random ones.
void AuthData::SetForTest(std::uint32_t connection_id, std::span<const std::uint8_t, 4> client_id) {
  std::lock_guard lock(mu_);
  connection_id_ = connection_id;
  std::memcpy(client_id_, client_id.data(), 4);
}

// Writes 12 bytes: time, client id, connection id. The time is read when the header is written,
// not when Next took the snapshot.
void AuthSnapshot::PutAuthData(Bytes& b) const {
  tools::PutU32LE(b, static_cast<std::uint32_t>(tools::NowSeconds()));
  b.insert(b.end(), client_id, client_id + 4);
  tools::PutU32LE(b, connection_id);
}

// The 12 identity bytes and the two 16-bit values fill exactly one AES block. The key is derived
// from the base64 text of the user key followed by the salt, so each protocol gets a different
// one.
void AuthSnapshot::PutEncryptedData(Bytes& b, std::span<const std::uint8_t> user_key, std::string_view salt,
                                    std::uint16_t value1, std::uint16_t value2) const {
  Bytes block;
  PutAuthData(block);
  tools::PutU16LE(block, value1);
  tools::PutU16LE(block, value2);
  const std::string text = common::base64::Encode(
                               std::string_view(reinterpret_cast<const char*>(user_key.data()), user_key.size()),
                               common::base64::Encoding::Std) +
                           std::string(salt);
  const auto key = shadowsocks::core::Kdf(text, 16);
  std::uint8_t out[32];
  int len = 0;
  const std::uint8_t iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv);
  // The input is one full block, so padding is off and the single update yields all 16 bytes.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out, &len, block.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  b.insert(b.end(), out, out + 16);
}

// Estimates the length of a leading target address from its type: 7 bytes for IPv4, 19 for IPv6,
// the name's length plus 4 for a domain. An 11-byte name gives 15, and the random part adds a
// little more. The cap at p.size() lets callers split p at the result without a check.
std::size_t GetDataLength(std::span<const std::uint8_t> p) {
  std::size_t head = 30;
  if (p.size() >= 2) {
    switch (p[0] & 7) {
      case 1: head = 7; break;
      case 3: head = std::size_t{p[1]} + 4; break;
      case 4: head = 19; break;
      default: head = 30;
    }
  }
  return std::min(head + tools::RandIntn(32), p.size());
}

// Reads the parameter as id:key and drops a second colon with what follows. "1024:secret:x" gives
// the key "secret" and the id bytes 00 04 00 00.
UserData InitUserData(const Base& base, std::string_view name, tools::HashFunc hash) {
  UserData u;
  const std::string& param = base.Param;
  const auto colon = param.find(':');
  if (colon != std::string::npos) {
    const std::string_view id = std::string_view(param).substr(0, colon);
    std::string_view key = std::string_view(param).substr(colon + 1);
    if (const auto next = key.find(':'); next != std::string_view::npos) key = key.substr(0, next);
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
    // The id must be digits to its end and fit 32 bits; "12a" and an empty id are refused and lead
    // to the fallback below.
    if (ec != std::errc() || end != id.data() + id.size() || id.empty()) {
      log::Warnln("Wrong protocol-param for {}, only digits are expected before ':'", name);
    } else {
      for (int i = 0; i < 4; ++i) u.user_id[i] = static_cast<std::uint8_t>(v >> (8 * i));
      u.user_key = hash != nullptr ? hash(tools::AsBytes(key)) : Bytes(key.begin(), key.end());
    }
  }
  // Catches a missing or refused parameter, and also an empty key when there is no hash: "5:" then
  // loses its id 5 to a random one. The base key takes the place of the user key.
  if (u.user_key.empty()) {
    u.user_key = base.Key;
    tools::RandBytes(u.user_id);
  }
  return u;
}

}  // namespace zentra::transport::ssr::protocol
