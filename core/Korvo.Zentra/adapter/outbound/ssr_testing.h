#pragma once
// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// A ShadowsocksR server for tests, on a loopback port of its own thread. Its
// obfuscation and protocol halves are written here from the server's side of
// the formats, with their own decoders and encoders; only the primitives
// (digests, RC4, xorshift, the stream ciphers) are shared with the client,
// and those are checked against known-answer vectors.

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64/base64.h"
#include "common/buf/conn.h"
#include "common/net/relay.h"
#include "common/net/socket/tcp_conn.h"
#include "common/net/socket/udp_conn.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/shadowstream/conn.h"
#include "transport/socks5/socks5.h"
#include "transport/ssr/obfs/obfs.h"
#include "transport/ssr/protocol/protocol.h"
#include "transport/ssr/tools/tools.h"
#include "testing/read.h"
#include "testing/wait_until.h"

namespace zentra::adapter::outbound::ssrtest {

namespace net = common::net;
namespace tools = transport::ssr::tools;
using tools::Bytes;
using ::zentra::testing::ReadExactly;

struct ServerConfig {
  std::string cipher;  // as the adapter's entry names it
  std::string password;
  std::string obfs;
  std::string protocol;
  std::string protocol_param;
};

inline std::string B64(std::span<const std::uint8_t> b) {
  return common::base64::Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()),
                                common::base64::Encoding::Std);
}

// The result only views b, so b has to stay alive until the write that uses it has finished.
inline std::span<const std::byte> AsWire(const Bytes& b) { return std::as_bytes(std::span(b)); }

// ---- Obfuscations, server side.

// HTTP: the request's path holds the first bytes; the first reply gets a
// response head.
class HttpServerConn final : public common::buf::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  // Holds all that was read up to the end of the head, including body bytes that arrived with it.
  std::string seen_request;
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    if (!got_head_) {
      std::string head;
      std::vector<std::byte> buf(4096);
      // The head may arrive in pieces, and the last piece may reach beyond the blank line; those
      // extra bytes are kept as body below.
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = co_await inner().Read(buf);
        if (!n) co_return Fail(n.error());
        head.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      got_head_ = true;
      seen_request = head;
      const auto end = head.find("\r\n\r\n") + 4;
      const auto sp = head.find(' ');
      const auto path_end = head.find(' ', sp + 1);
      // sp + 2 skips the space and the slash, and each step of three covers one percent escape. In
      // "GET /%41%42 HTTP/1.1" the space is at 3 and the path ends at 11, so i takes 5 and 8 and
      // yields 0x41 and 0x42.
      for (std::size_t i = sp + 2; i + 2 < path_end + 1 && i < path_end; i += 3) {
        unsigned v = 0;
        std::from_chars(head.data() + i + 1, head.data() + i + 3, v, 16);
        pending_.push_back(static_cast<std::uint8_t>(v));
      }
      // The body continues where the path's bytes stop, so it has to be appended after them to
      // restore the stream.
      pending_.insert(pending_.end(), head.begin() + static_cast<std::ptrdiff_t>(end), head.end());
    }
    // Decoded bytes are used up before the connection is read again; a small `into` simply spreads
    // them over several reads.
    if (off_ < pending_.size()) {
      const std::size_t n = std::min(into.size(), pending_.size() - off_);
      std::memcpy(into.data(), pending_.data() + off_, n);
      off_ += n;
      co_return n;
    }
    co_return co_await inner().Read(into);
  }
  // The response head goes out once, in the same write as the first payload, and is left out of
  // the returned count.
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    if (sent_head_) co_return co_await inner().Write(from);
    sent_head_ = true;
    std::string out = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/html\r\n\r\n";
    out.append(reinterpret_cast<const char*>(from.data()), from.size());
    auto w = co_await inner().Write(std::as_bytes(std::span(out)));
    if (!w) co_return Fail(w.error());
    co_return from.size();
  }

 private:
  bool got_head_ = false, sent_head_ = false;
  Bytes pending_;
  std::size_t off_ = 0;
};

// random_head: check the client's block, answer with one of our own.
class RandomHeadServerConn final : public common::buf::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  // The first read is taken to be the client's whole block. It is checked and answered before any
  // payload is read, and none of its bytes are passed up.
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    if (!started_) {
      started_ = true;
      std::vector<std::uint8_t> b(256);
      auto n = co_await inner().Read(std::as_writable_bytes(std::span(b)));
      if (!n) co_return Fail(n.error());
      b.resize(*n);
      // The last four bytes hold the inverted CRC-32 of those before them, little-endian: in a
      // 10-byte block it covers the first 6. The size test comes first because the subtraction
      // needs at least 4 bytes.
      const bool ok = b.size() >= 8 && b.size() <= 103 &&
                      ~tools::CRC32(std::span(b).first(b.size() - 4)) == tools::U32LE(b.data() + b.size() - 4);
      if (!ok) co_return Fail(Error("random_head: bad client block"));
      const Bytes mine(10, 0x5a);
      auto w = co_await inner().Write(AsWire(mine));
      if (!w) co_return Fail(w.error());
    }
    co_return co_await inner().Read(into);
  }

 private:
  bool started_ = false;
};

// tls1.2_ticket_auth: check the hello, send a flight the client accepts,
// check its finishing flight, then application-data records both ways.
class TicketServerConn final : public common::buf::ConnWrapper {
 public:
  TicketServerConn(net::ConnPtr c, Bytes key) : ConnWrapper(std::move(c)), key_(std::move(key)) {}
  Bytes hello;
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    if (!started_) {
      started_ = true;
      // A record starts with five bytes, the last two of which give the body's length in
      // big-endian order.
      auto head = co_await ReadExactly<Bytes>(inner(), 5);
      if (!head) co_return Fail(head.error());
      auto rest = co_await ReadExactly<Bytes>(inner(), tools::U16BE(head->data() + 3));
      if (!rest) co_return Fail(rest.error());
      hello = *head;
      hello.insert(hello.end(), rest->begin(), rest->end());
      // 76 is the end of the session id, the furthest offset used below, so the size test covers
      // the reads that follow.
      if (hello.size() < 76 || hello[0] != 0x16 || hello[5] != 0x01) co_return Fail(Error("ticket: no hello"));
      // Has to be stored before the first call of D, which uses it as part of the key.
      client_id_.assign(hello.begin() + 44, hello.begin() + 76);
      // The hello's 32-byte random runs from offset 11 to 42: 22 free bytes, then a 10-byte digest
      // of them starting at 33.
      const auto d = D(std::span(hello).subspan(11, 22));
      if (!std::equal(d.begin(), d.end(), hello.begin() + 33)) co_return Fail(Error("ticket: bad hello digest"));
      Bytes flight{0x16, 0x03, 0x03, 0x00, 0x5b, 0x02, 0x00, 0x00, 0x57, 0x03, 0x03};
      for (int i = 0; i < 22; ++i) flight.push_back(static_cast<std::uint8_t>(i * 7));
      const auto d1 = D(std::span(flight).subspan(11, 22));
      flight.insert(flight.end(), d1.begin(), d1.end());
      flight.push_back(0x20);
      flight.insert(flight.end(), client_id_.begin(), client_id_.end());
      flight.insert(flight.end(), {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20});
      for (int i = 0; i < 22; ++i) flight.push_back(static_cast<std::uint8_t>(i));
      // This digest covers the whole flight so far, 109 bytes, and fills the last 10 of its 119
      // bytes.
      const auto d2 = D(flight);
      flight.insert(flight.end(), d2.begin(), d2.end());
      auto w = co_await inner().Write(AsWire(flight));
      if (!w) co_return Fail(w.error());
      auto fin = co_await ReadExactly<Bytes>(inner(), 43);
      if (!fin) co_return Fail(fin.error());
      // The finishing flight is 43 bytes long: a 6-byte change-cipher-spec record, a 5-byte record
      // header, 22 bytes, and a digest over those 33.
      const auto d3 = D(std::span(*fin).first(33));
      if ((*fin)[0] != 0x14 || !std::equal(d3.begin(), d3.end(), fin->begin() + 33)) {
        co_return Fail(Error("ticket: bad finishing flight"));
      }
    }
    // Loops rather than testing once, so that a record with an empty body does not come out as a
    // read of zero bytes.
    while (off_ == plain_.size()) {
      auto h = co_await ReadExactly<Bytes>(inner(), 5);
      if (!h) co_return Fail(h.error());
      if ((*h)[0] != 0x17) co_return Fail(Error("ticket: not application data"));
      auto body = co_await ReadExactly<Bytes>(inner(), tools::U16BE(h->data() + 3));
      if (!body) co_return Fail(body.error());
      plain_ = std::move(*body);
      off_ = 0;
    }
    const std::size_t n = std::min(into.size(), plain_.size() - off_);
    std::memcpy(into.data(), plain_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  // Splits the data into records of at most 1000 bytes with five bytes of header each: 2500 bytes
  // become records of 1000, 1000 and 500, 2515 bytes in all, sent in one write.
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    Bytes out;
    std::size_t off = 0;
    while (off < from.size()) {
      const std::size_t n = std::min<std::size_t>(from.size() - off, 1000);
      out.insert(out.end(), {0x17, 0x03, 0x03});
      tools::PutU16BE(out, static_cast<std::uint16_t>(n));
      const auto* p = reinterpret_cast<const std::uint8_t*>(from.data()) + off;
      out.insert(out.end(), p, p + n);
      off += n;
    }
    auto w = co_await inner().Write(AsWire(out));
    if (!w) co_return Fail(w.error());
    co_return from.size();
  }

 private:
  // Keyed with the cipher key followed by the client's session id, and cut from 20 bytes to the 10
  // that the handshake has room for.
  Bytes D(std::span<const std::uint8_t> data) const {
    Bytes k(key_);
    k.insert(k.end(), client_id_.begin(), client_id_.end());
    auto h = tools::HmacSHA1(k, data);
    h.resize(10);
    return h;
  }
  Bytes key_, client_id_, plain_;
  std::size_t off_ = 0;
  bool started_ = false;
};

// ---- Protocols, server side.

struct ServerUser {
  Bytes key;
  Bytes id;
};

// The user key the server expects: "id:key" (hashed for auth_aes128),
// else the cipher key.
inline ServerUser ServerUserOf(const ServerConfig& cfg, const Bytes& cipher_key) {
  // With "9:k", auth_aes128_md5 uses the MD5 of "k", auth_aes128_sha1 its SHA-1, and auth_chain
  // the byte itself.
  ServerUser u;
  const auto colon = cfg.protocol_param.find(':');
  if (colon != std::string::npos) {
    const std::string k = cfg.protocol_param.substr(colon + 1);
    const auto kb = tools::AsBytes(k);
    if (cfg.protocol == "auth_aes128_md5") {
      u.key = tools::MD5Sum(kb);
    } else if (cfg.protocol == "auth_aes128_sha1") {
      u.key = tools::SHA1Sum(kb);
    } else {
      u.key.assign(kb.begin(), kb.end());
    }
  }
  // Applies when there is no colon, and for the unhashed protocols also when nothing follows it.
  if (u.key.empty()) u.key = cipher_key;
  return u;
}

// Decrypts the single AES block inside a protocol header. The key comes from the base64 text of
// the user key followed by the salt, for which the callers pass the protocol's name; block must
// hold at least 16 bytes.
inline Bytes AesBlockDecrypt(const Bytes& user_key, const std::string& salt, std::span<const std::uint8_t> block) {
  const auto key = transport::shadowsocks::core::Kdf(B64(user_key) + salt, 16);
  // OpenSSL may ask for room of one block beyond the input, hence 32 bytes for a 16-byte block.
  std::uint8_t out[32];
  int len = 0;
  const std::uint8_t iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv);
  // With padding on, OpenSSL would hold back the last block until the final call; with it off, the
  // update alone delivers all 16 bytes.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, out, &len, block.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  return Bytes(out, out + 16);
}

// auth_chain's padding lengths, from the server's side.
struct ChainRand {
  bool b = false;
  int overhead = 0;
  std::vector<int> l1, l2;
  // Larger chunks draw from a smaller range: a size of 1000 gives 0 to 126, a size of 100 gives 0
  // to 1020.
  std::uint64_t Tail(std::size_t size, tools::XorShift128Plus& g) const {
    if (size > 1300) return g.Next() % 31;
    if (size > 900) return g.Next() % 127;
    if (size > 400) return g.Next() % 521;
    return g.Next() % 1021;
  }
  // The padding length is not sent, so both ends must compute it from the same hash, size and
  // generator state. The number and order of draws therefore matter, and callers go on drawing
  // from g to place the payload.
  std::uint64_t Len(std::size_t size, std::span<const std::uint8_t> hash, tools::XorShift128Plus& g) const {
    if (!b) {
      // The limits differ at exactly 1440: auth_chain_a still pads a chunk of that size,
      // auth_chain_b does not. In the unpadded case g is neither seeded nor advanced.
      if (size > 1440) return 0;
      g.InitFromBinAndLength(hash, size);
      return Tail(size, g);
    }
    if (size >= 1440) return 0;
    g.InitFromBinAndLength(hash, size);
    const int need = static_cast<int>(size) + overhead;
    // Finds the first entry that is at least need and moves on from it by a random step. With {50,
    // 120, 300} and need 104, lo is 1: a step of 0 picks 120 and pads 120 - 104 = 16, a step of 1
    // picks 300 and pads 196, and a step of 2 runs off the end, so the list is not used.
    auto pick = [&](const std::vector<int>& l, std::size_t& lo, std::size_t& pos) {
      lo = 0;
      while (lo < l.size() && l[lo] < need) ++lo;
      pos = lo + g.Next() % l.size();
    };
    std::size_t lo = 0, pos = 0;
    pick(l1, lo, pos);
    if (pos < l1.size()) return static_cast<std::uint64_t>(l1[pos] - need);
    // The second list costs another draw, and only when the first one was overrun.
    pick(l2, lo, pos);
    if (pos < l2.size()) return static_cast<std::uint64_t>(l2[pos] - need);
    // Once past the end, all steps but the largest, l2.size() - 1, mean no padding; that one falls
    // back to Tail.
    if (pos < lo + l2.size() - 1) return 0;
    return Tail(size, g);
  }
};

// Serves every protocol with one class that chooses by the configured name. Read decodes one chunk
// at a time into plain_ and hands it out from off_; the two directions keep separate counters,
// hashes, RC4 states and generators, so they can advance independently.
class ProtocolServerConn final : public common::buf::ConnWrapper {
 public:
  ProtocolServerConn(net::ConnPtr c, ServerConfig cfg, Bytes key, int overhead)
      : ConnWrapper(std::move(c)), cfg_(std::move(cfg)), key_(std::move(key)), overhead_(overhead) {
    // Uses the members, because the parameters have already been moved from.
    user_ = ServerUserOf(cfg_, key_);
    chain_.b = cfg_.protocol == "auth_chain_b";
    chain_.overhead = overhead_;
    // The lists depend on the cipher key, even when the user has a key of their own.
    if (chain_.b) std::tie(chain_.l1, chain_.l2) = transport::ssr::protocol::AuthChainBSizeLists(key_);
  }
  // Has to be called before the first Read, since the header checks use the IV as part of their
  // MAC key.
  void SetIV(Bytes iv) { iv_ = std::move(iv); }

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    const auto& p = cfg_.protocol;
    if (p == "origin") co_return co_await inner().Read(into);
    // Goes on until a chunk brings data, because a chunk holding only padding would otherwise come
    // out as a read of zero bytes.
    while (off_ == plain_.size()) {
      plain_.clear();
      off_ = 0;
      Result<void> r;
      if (!header_) {
        // Set before the header is read, so a failed header is not tried again on later bytes.
        header_ = true;
        if (p == "auth_sha1_v4") r = co_await Sha1Header();
        else if (p.starts_with("auth_aes128")) r = co_await AesHeader();
        else r = co_await ChainHeader();
      } else if (p == "auth_sha1_v4") {
        r = co_await Sha1Chunk();
      } else if (p.starts_with("auth_aes128")) {
        r = co_await AesChunk();
      } else {
        r = co_await ChainChunk();
      }
      if (!r) co_return Fail(r.error());
    }
    const std::size_t n = std::min(into.size(), plain_.size() - off_);
    std::memcpy(into.data(), plain_.data() + off_, n);
    off_ += n;
    co_return n;
  }

  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    const auto& p = cfg_.protocol;
    if (p == "origin") co_return co_await inner().Write(from);
    Bytes data(reinterpret_cast<const std::uint8_t*>(from.data()),
               reinterpret_cast<const std::uint8_t*>(from.data()) + from.size());
    // The two bytes count as payload for the chunking below: a first write of 1000 bytes goes out
    // as chunks of 1000 and 2. The returned count leaves them out.
    if (p.starts_with("auth_chain") && !sent_) data.insert(data.begin(), {0xAB, 0xCD});
    sent_ = true;
    Bytes out;
    std::span<const std::uint8_t> rest(data);
    while (!rest.empty()) {
      const std::size_t n = std::min<std::size_t>(rest.size(), 1000);
      if (p == "auth_sha1_v4") Sha1Pack(out, rest.first(n));
      else if (p.starts_with("auth_aes128")) AesPack(out, rest.first(n));
      else ChainPack(out, rest.first(n));
      rest = rest.subspan(n);
    }
    auto w = co_await inner().Write(AsWire(out));
    if (!w) co_return Fail(w.error());
    co_return from.size();
  }

 private:
  // Anything but auth_aes128_md5 gets SHA-1, which is right because only the auth_aes128 methods
  // call this.
  tools::HmacFunc Hmac() const { return cfg_.protocol == "auth_aes128_md5" ? tools::HmacMD5 : tools::HmacSHA1; }
  // The order, IV before key, is part of the format; swapping the two would make the header checks
  // fail.
  Bytes IvKey() const {
    Bytes k(iv_);
    k.insert(k.end(), key_.begin(), key_.end());
    return k;
  }
  // Appending the chunk's number ties its MAC to its place in the stream, so a chunk that is
  // missing, repeated or out of order fails the check.
  Bytes Counted(const Bytes& k, std::uint32_t id) const {
    Bytes o(k);
    tools::PutU32LE(o, id);
    return o;
  }

  // auth_sha1_v4
  Task<Result<void>> Sha1Header() {
    auto len = co_await ReadExactly<Bytes>(inner(), 2);
    if (!len) co_return Fail(len.error());
    // The length counts the whole header chunk, these two bytes included, hence c - 2 for the
    // rest.
    const std::size_t c = tools::U16BE(len->data());
    auto rest = co_await ReadExactly<Bytes>(inner(), c - 2);
    if (!rest) co_return Fail(rest.error());
    Bytes h = *len;
    h.insert(h.end(), rest->begin(), rest->end());
    // The checksum covers the two length bytes, the protocol's name and the cipher key; the latter
    // two are never on the wire.
    Bytes crc_in(h.begin(), h.begin() + 2);
    const auto salt = tools::AsBytes("auth_sha1_v4");
    crc_in.insert(crc_in.end(), salt.begin(), salt.end());
    crc_in.insert(crc_in.end(), key_.begin(), key_.end());
    if (tools::CRC32(crc_in) != tools::U32LE(h.data() + 2)) co_return Fail(Error("sha1_v4: header crc"));
    const auto mac = tools::HmacSHA1(IvKey(), std::span(h).first(c - 10));
    if (!std::equal(mac.begin(), mac.begin() + 10, h.end() - 10)) co_return Fail(Error("sha1_v4: header mac"));
    // The padding length counts its own field: one byte, or 0xFF followed by two big-endian bytes.
    // If h[6] is 4, pad is 3 and field is 1, so the data starts at 6 + 1 + 3 + 12 = 22, after the
    // 12 bytes that follow the padding.
    const std::size_t pad = h[6] == 0xFF ? tools::U16BE(h.data() + 7) - 3 : h[6] - 1;
    const std::size_t field = h[6] == 0xFF ? 3 : 1;
    const std::size_t data_at = 6 + field + pad + 12;
    plain_.assign(h.begin() + static_cast<std::ptrdiff_t>(data_at), h.end() - 10);
    co_return Result<void>{};
  }
  Task<Result<void>> Sha1Chunk() {
    auto head = co_await ReadExactly<Bytes>(inner(), 2);
    if (!head) co_return Fail(head.error());
    const std::size_t len = tools::U16BE(head->data());
    auto rest = co_await ReadExactly<Bytes>(inner(), len - 2);
    if (!rest) co_return Fail(rest.error());
    Bytes f = *head;
    f.insert(f.end(), rest->begin(), rest->end());
    // The length is big-endian, but the check on it is the low half of a CRC-32 stored
    // little-endian.
    if (tools::U16LE(f.data() + 2) != static_cast<std::uint16_t>(tools::CRC32(std::span(f).first(2)))) {
      co_return Fail(Error("sha1_v4: chunk crc"));
    }
    if (tools::Adler32(std::span(f).first(len - 4)) != tools::U32LE(f.data() + len - 4)) {
      co_return Fail(Error("sha1_v4: chunk adler"));
    }
    // The padding length is counted from offset 4, behind the length and its check: a value of 4
    // puts the data at 8.
    const std::size_t at = f[4] == 0xFF ? tools::U16BE(f.data() + 5) + 4 : f[4] + 4;
    plain_.assign(f.begin() + static_cast<std::ptrdiff_t>(at), f.end() - 4);
    co_return Result<void>{};
  }
  void Sha1Pack(Bytes& out, std::span<const std::uint8_t> d) {
    const std::size_t start = out.size();
    const std::size_t pad = 3;
    // The 9 is made up of 2 bytes of length, 2 of checksum, 1 of padding length and 4 of Adler-32:
    // 1000 bytes of data make a chunk of 1012.
    tools::PutU16BE(out, static_cast<std::uint16_t>(d.size() + pad + 9));
    // out may already hold earlier chunks, so the checksums are taken from start and not from the
    // beginning of the buffer.
    tools::PutU16LE(out, static_cast<std::uint16_t>(tools::CRC32(std::span(out).subspan(start, 2))));
    out.push_back(static_cast<std::uint8_t>(pad + 1));
    out.insert(out.end(), pad, 0x11);
    out.insert(out.end(), d.begin(), d.end());
    tools::PutU32LE(out, tools::Adler32(std::span(out).subspan(start)));
  }

  // auth_aes128
  Task<Result<void>> AesHeader() {
    auto h = co_await ReadExactly<Bytes>(inner(), 31);
    if (!h) co_return Fail(h.error());
    const auto hm = Hmac();
    // The header's first 31 bytes are one byte and its 6-byte MAC, then 20 bytes with a 4-byte
    // MAC. Both are checked before the lengths in the encrypted block are used.
    const auto c1 = hm(IvKey(), std::span(*h).first(1));
    if (!std::equal(c1.begin(), c1.begin() + 6, h->begin() + 1)) co_return Fail(Error("aes128: check mac"));
    const auto c2 = hm(IvKey(), std::span(*h).subspan(7, 20));
    if (!std::equal(c2.begin(), c2.begin() + 4, h->begin() + 27)) co_return Fail(Error("aes128: block mac"));
    const auto block = AesBlockDecrypt(user_.key, cfg_.protocol, std::span(*h).subspan(11, 16));
    // total counts the whole header chunk, the 31 bytes already read included, and r is the
    // padding ahead of the data. With total 100 and r 20, the data is the 45 bytes from 51 to 95.
    const std::size_t total = tools::U16LE(block.data() + 12), r = tools::U16LE(block.data() + 14);
    auto rest = co_await ReadExactly<Bytes>(inner(), total - 31);
    if (!rest) co_return Fail(rest.error());
    Bytes all = *h;
    all.insert(all.end(), rest->begin(), rest->end());
    // Unlike the two checks above, this one is keyed with the user key alone, without the IV.
    const auto c3 = hm(user_.key, std::span(all).first(total - 4));
    if (!std::equal(c3.begin(), c3.begin() + 4, all.end() - 4)) co_return Fail(Error("aes128: header mac"));
    plain_.assign(all.begin() + static_cast<std::ptrdiff_t>(31 + r), all.end() - 4);
    co_return Result<void>{};
  }
  Task<Result<void>> AesChunk() {
    auto head = co_await ReadExactly<Bytes>(inner(), 4);
    if (!head) co_return Fail(head.error());
    // The number advances once per chunk, and the same key serves both the length's MAC and the
    // chunk's MAC.
    const auto key = Counted(user_.key, recv_id_++);
    const auto lm = Hmac()(key, std::span(*head).first(2));
    if (lm[0] != (*head)[2] || lm[1] != (*head)[3]) co_return Fail(Error("aes128: length mac"));
    const std::size_t len = tools::U16LE(head->data());
    auto rest = co_await ReadExactly<Bytes>(inner(), len - 4);
    if (!rest) co_return Fail(rest.error());
    Bytes f = *head;
    f.insert(f.end(), rest->begin(), rest->end());
    const auto cm = Hmac()(key, std::span(f).first(len - 4));
    if (!std::equal(cm.begin(), cm.begin() + 4, f.end() - 4)) co_return Fail(Error("aes128: chunk mac"));
    // As in auth_sha1_v4 the count starts at offset 4 and includes its own field, but the long
    // form is little-endian here.
    const std::size_t at = f[4] == 0xFF ? tools::U16LE(f.data() + 5) + 4 : f[4] + 4;
    plain_.assign(f.begin() + static_cast<std::ptrdiff_t>(at), f.end() - 4);
    co_return Result<void>{};
  }
  void AesPack(Bytes& out, std::span<const std::uint8_t> d) {
    const std::size_t start = out.size();
    const auto key = Counted(user_.key, pack_id_++);
    const std::size_t pad = 200;  // the three-byte padding field
    // The 11 is 2 bytes of length, 2 of its MAC, 3 of padding field and 4 of chunk MAC, so 1000
    // bytes of data make 1211. The padding field then says 203, which puts the data at 203 + 4 =
    // 207.
    tools::PutU16LE(out, static_cast<std::uint16_t>(d.size() + pad + 11));
    const auto lm = Hmac()(key, std::span(out).subspan(start, 2));
    out.insert(out.end(), lm.begin(), lm.begin() + 2);
    out.push_back(0xFF);
    tools::PutU16LE(out, static_cast<std::uint16_t>(pad + 3));
    out.insert(out.end(), pad, 0x22);
    out.insert(out.end(), d.begin(), d.end());
    const auto cm = Hmac()(key, std::span(out).subspan(start));
    out.insert(out.end(), cm.begin(), cm.begin() + 4);
  }

  // auth_chain
  Task<Result<void>> ChainHeader() {
    auto h = co_await ReadExactly<Bytes>(inner(), 36);
    if (!h) co_return Fail(h.error());
    // All 16 bytes are kept although only 8 are compared: the rest goes into the RC4 key, the
    // first chunk's length mask and its padding seed.
    client_hash_ = tools::HmacMD5(IvKey(), std::span(*h).first(4));
    if (!std::equal(client_hash_.begin(), client_hash_.begin() + 8, h->begin() + 4)) {
      co_return Fail(Error("chain: client hash"));
    }
    server_hash_ = tools::HmacMD5(user_.key, std::span(*h).subspan(12, 20));
    if (!std::equal(server_hash_.begin(), server_hash_.begin() + 4, h->begin() + 32)) {
      co_return Fail(Error("chain: server hash"));
    }
    const auto block = AesBlockDecrypt(user_.key, cfg_.protocol, std::span(*h).subspan(16, 16));
    // The client's figure has to equal ours, because auth_chain_b adds it to the size when
    // choosing padding, and different figures would lead to different chunk lengths.
    if (tools::U16LE(block.data() + 12) != overhead_) co_return Fail(Error("chain: overhead"));
    // Has to be derived before ChainChunk runs, which replaces client_hash_ with the chunk's MAC.
    const auto rc4 = transport::shadowsocks::core::Kdf(B64(user_.key) + B64(client_hash_), 16);
    dec_ = std::make_unique<tools::RC4>(rc4);
    // Both directions start from the same key but need a cipher state each, since they advance by
    // different amounts.
    enc_ = std::make_unique<tools::RC4>(rc4);
    // The header carries no data itself; the first chunk follows directly, and reading it here
    // fills plain_.
    co_return co_await ChainChunk();
  }
  Task<Result<void>> ChainChunk() {
    auto head = co_await ReadExactly<Bytes>(inner(), 2);
    if (!head) co_return Fail(head.error());
    // The length is masked with the last two bytes of the previous hash, so each chunk can be read
    // only after the one before it.
    const std::size_t d = tools::U16LE(head->data()) ^ tools::U16LE(client_hash_.data() + 14);
    const auto r = chain_.Len(d, client_hash_, rand_in_);
    // What remains is the payload, its padding and two bytes of MAC.
    auto rest = co_await ReadExactly<Bytes>(inner(), d + r + 2);
    if (!rest) co_return Fail(rest.error());
    Bytes f = *head;
    f.insert(f.end(), rest->begin(), rest->end());
    const auto key = Counted(user_.key, recv_id_++);
    const auto mac = tools::HmacMD5(key, std::span(f).first(d + r + 2));
    if (mac[0] != f[d + r + 2] || mac[1] != f[d + r + 3]) co_return Fail(Error("chain: chunk mac"));
    // The MAC becomes the hash for the next chunk, supplying its length mask and its padding seed.
    client_hash_ = mac;
    std::size_t pos = 2;
    // The padding is split around the payload at a drawn position. With d 100, r 30 and a
    // remainder of 12, the payload lies at 14 to 113 and 18 bytes of padding follow. Without
    // payload or padding nothing is drawn.
    if (d > 0 && r > 0) pos += (rand_in_.Next() % 8589934609ULL) % r;
    plain_.assign(f.begin() + static_cast<std::ptrdiff_t>(pos), f.begin() + static_cast<std::ptrdiff_t>(pos + d));
    // Only the payload is run through RC4; including padding would put the key stream out of step
    // with the client.
    dec_->Apply(plain_);
    co_return Result<void>{};
  }
  void ChainPack(Bytes& out, std::span<const std::uint8_t> d) {
    Bytes enc(d.begin(), d.end());
    enc_->Apply(enc);
    const auto key = Counted(user_.key, pack_id_++);
    const std::size_t start = out.size();
    // server_hash_ is first set by ChainHeader, so the client's header has to be read before
    // anything is packed.
    tools::PutU16LE(out, static_cast<std::uint16_t>(d.size() ^ tools::U16LE(server_hash_.data() + 14)));
    const auto r = chain_.Len(d.size(), server_hash_, rand_out_);
    // Handled apart because the split below takes a remainder by r. Write never passes an empty
    // piece, so this agrees with the reader's rule for when to draw.
    if (r == 0) {
      out.insert(out.end(), enc.begin(), enc.end());
    } else {
      const auto s = (rand_out_.Next() % 8589934609ULL) % r;
      out.insert(out.end(), s, 0x33);
      out.insert(out.end(), enc.begin(), enc.end());
      out.insert(out.end(), r - s, 0x44);
    }
    // Covers the length, padding and encrypted payload of this chunk alone, then serves as the
    // hash for the next one.
    server_hash_ = tools::HmacMD5(key, std::span(out).subspan(start));
    out.insert(out.end(), server_hash_.begin(), server_hash_.begin() + 2);
  }

  ServerConfig cfg_;
  Bytes key_, iv_;
  int overhead_;
  ServerUser user_;
  ChainRand chain_;
  bool header_ = false, sent_ = false;
  Bytes plain_;
  std::size_t off_ = 0;
  // Both counters start at 1 and advance with every chunk after the header; the first chunk that
  // follows an auth_chain header counts as well.
  std::uint32_t recv_id_ = 1, pack_id_ = 1;
  Bytes client_hash_, server_hash_;
  std::unique_ptr<tools::RC4> enc_, dec_;
  tools::XorShift128Plus rand_in_, rand_out_;
};

// ---- Datagrams, server side (inside the cipher).

// The payload of a client datagram, or an error.
inline Result<Bytes> UnwrapClientDatagram(const ServerConfig& cfg, const Bytes& key, const ServerUser& u,
                                          Bytes pkt) {
  const auto& p = cfg.protocol;
  // These two protocols add nothing to a datagram.
  if (p == "origin" || p == "auth_sha1_v4") return pkt;
  if (p.starts_with("auth_aes128")) {
    if (pkt.size() < 8) return Fail(Error("short"));
    const auto hm = p == "auth_aes128_md5" ? tools::HmacMD5 : tools::HmacSHA1;
    const auto mac = hm(u.key, std::span(pkt).first(pkt.size() - 4));
    if (!std::equal(mac.begin(), mac.begin() + 4, pkt.end() - 4)) return Fail(Error("udp mac"));
    // Drops the 4-byte MAC together with the 4 bytes in front of it, which the MAC covers but the
    // payload does not include.
    pkt.resize(pkt.size() - 8);
    return pkt;
  }
  if (pkt.size() < 9) return Fail(Error("short"));
  const auto mac = tools::HmacMD5(u.key, std::span(pkt).first(pkt.size() - 1));
  if (mac[0] != pkt.back()) return Fail(Error("udp mac"));
  // The last eight bytes are 3 that seed this hash, 4 more, and 1 of MAC. The hash is keyed with
  // the cipher key, the MAC with the user key.
  const auto h = tools::HmacMD5(key, std::span(pkt).subspan(pkt.size() - 8, 3));
  tools::XorShift128Plus g;
  g.InitFromBin(h);
  const auto r = g.Next() % 127;
  // r comes from the hash and not from the datagram's size, so it has to be checked before that
  // many bytes are cut off.
  if (pkt.size() < 8 + r) return Fail(Error("short"));
  // The payload ends where the padding starts: with r 20, a datagram of 128 bytes holds 100 of
  // payload.
  Bytes payload(pkt.begin(), pkt.end() - static_cast<std::ptrdiff_t>(8 + r));
  tools::RC4(transport::shadowsocks::core::Kdf(B64(u.key) + B64(h), 16)).Apply(payload);
  return payload;
}

inline Bytes WrapServerDatagram(const ServerConfig& cfg, const Bytes& key, const ServerUser& u,
                                const Bytes& payload) {
  const auto& p = cfg.protocol;
  if (p == "origin" || p == "auth_sha1_v4") return payload;
  Bytes out(payload);
  if (p.starts_with("auth_aes128")) {
    const auto hm = p == "auth_aes128_md5" ? tools::HmacMD5 : tools::HmacSHA1;
    // Replies are signed with the cipher key, while client datagrams are checked with the user
    // key.
    const auto mac = hm(key, payload);
    out.insert(out.end(), mac.begin(), mac.begin() + 4);
    return out;
  }
  // auth_chain: the client reads the last eight bytes.
  const Bytes tail{1, 2, 3, 4, 5, 6, 7};
  // In this direction the hash covers all seven tail bytes, not just three.
  const auto h = tools::HmacMD5(key, tail);
  tools::XorShift128Plus g;
  g.InitFromBin(h);
  const auto r = g.Next() % 127;
  // Encrypts before the padding is added, so the padding stays outside the RC4 stream.
  tools::RC4(transport::shadowsocks::core::Kdf(B64(u.key) + B64(h), 16)).Apply(out);
  out.insert(out.end(), r, 0x55);
  out.insert(out.end(), tail.begin(), tail.end());
  const auto mac = tools::HmacMD5(u.key, out);
  // A single byte of the MAC completes the eight-byte tail; the whole datagram is the payload plus
  // r plus 8 bytes.
  out.push_back(mac[0]);
  return out;
}

// ---- The server.

class SsrServer {
 public:
  explicit SsrServer(ServerConfig cfg)
      : cfg_(std::move(cfg)),
        listener_(*net::socket::TcpListener::Listen(io_.get_executor(), net::Addr{"tcp", "127.0.0.1", 0})) {
    const std::string name = cfg_.cipher == "none" ? "dummy" : cfg_.cipher;
    auto c = transport::shadowsocks::core::PickCipher(name, {}, cfg_.password);
    EXPECT_TRUE(c) << c.error().Text();
    cipher_ = *c;
    if (const auto* sk = cipher_->Stream()) {
      key_ = sk->key;
    } else {
      // Has to match the key NewShadowSocksR derives when the entry's cipher is "none".
      key_ = transport::shadowsocks::core::Kdf(cfg_.password, 16);
    }
    overhead_ = (cfg_.obfs.starts_with("tls1.2") ? 5 : 0) +
                (cfg_.protocol.starts_with("auth_aes128") ? 9
                 : cfg_.protocol.starts_with("auth_chain") ? 4
                 : cfg_.protocol == "auth_sha1_v4"         ? 7
                                                           : 0);
    // UDP takes the port number that TCP was given, because an entry has only one port for both.
    auto u = net::socket::UdpConn::Listen(io_.get_executor(), net::Addr{"udp", "127.0.0.1", Port()});
    EXPECT_TRUE(u) << u.error().Text();
    if (u) udp_ = cipher_->PacketConn(net::packet::NewEnhancePacketConn(std::move(*u)));
    asio::co_spawn(io_, Accept(this), asio::detached);
    if (udp_) asio::co_spawn(io_, ServeUdp(this), asio::detached);
    // Started last: run() returns at once when there is no work, so the accepting and datagram
    // tasks have to be queued first.
    thread_ = std::thread([this] { io_.run(); });
  }
  SsrServer(const SsrServer&) = delete;
  SsrServer& operator=(const SsrServer&) = delete;
  ~SsrServer() {
    // The closes are posted to the loop's thread because open_ and the connections are used there
    // without a lock.
    asio::post(io_, [this] {
      listener_.Close();
      if (udp_) (void)udp_->Close();
      for (auto* c : open_) (void)c->Close();
    });
    // Its tasks end with the closes: the loop runs dry. What still runs
    // after a short while is dropped.
    (void)zentra::testing::WaitUntil([this] { return io_.stopped(); }, std::chrono::milliseconds(50));
    io_.stop();
    // The tasks hold a bare pointer to this object, so the thread has to end before the members
    // are destroyed.
    thread_.join();
  }
  std::uint16_t Port() const { return listener_.LocalAddr().port; }
  /// Streams that failed their checks here, with the reason.
  std::vector<std::string> Failures() const {
    // Tests call this from their own thread while the loop's thread may be adding an entry, hence
    // the lock and the returned copy.
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  void Failed(const Error& e) {
    std::lock_guard lock(mu_);
    failures_.push_back(e.Text());
  }
  static Task<void> Accept(SsrServer* self) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto c = co_await self->listener_.Accept();
      // Closing the listener makes the accept fail, which is how this loop ends.
      if (!c) co_return;
      asio::co_spawn(ex, Serve(self, std::move(*c)), asio::detached);
    }
  }
  static Task<void> Serve(SsrServer* self, net::ConnPtr c) {
    const auto& o = self->cfg_.obfs;
    if (o == "http_simple" || o == "http_post") c = std::make_unique<HttpServerConn>(std::move(c));
    if (o == "random_head") c = std::make_unique<RandomHeadServerConn>(std::move(c));
    if (o.starts_with("tls1.2_ticket")) c = std::make_unique<TicketServerConn>(std::move(c), self->key_);
    c = self->cipher_->StreamConn(std::move(c));
    Bytes iv;
    if (auto* sc = dynamic_cast<transport::shadowsocks::shadowstream::Conn*>(c.get())) {
      auto got = co_await sc->ObtainReadIV();
      if (!got) co_return;
      iv.assign(got->begin(), got->end());
    }
    auto proto = std::make_unique<ProtocolServerConn>(std::move(c), self->cfg_, self->key_, self->overhead_);
    proto->SetIV(std::move(iv));
    net::ConnPtr client = std::move(proto);
    // The list does not own the connection; it only lets the destructor close it, so the entry
    // must be erased before client goes away.
    self->open_.push_back(client.get());
    // This first read makes the protocol layer check its header, so a bad one is recorded as a
    // failure below.
    auto target = co_await transport::socks5::ReadAddr(*client);
    if (!target) {
      self->Failed(target.error());
    } else if (auto at = transport::socks5::UDPAddr(*target)) {
      const net::Addr to{"tcp", at->host, at->port};
      auto up = co_await net::socket::TcpConn::Dial(to);
      if (up) co_await net::Relay(*client, **up);
    }
    std::erase(self->open_, client.get());
  }
  static Task<void> ServeUdp(SsrServer* self) {
    auto ex = co_await asio::this_coro::executor;
    const ServerUser u = ServerUserOf(self->cfg_, self->key_);
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto got = co_await self->udp_->ReadFrom(buf);
      if (!got) co_return;
      // Copied out because the unwrapping shortens the packet or decrypts part of it, while buf is
      // reused for the next datagram.
      Bytes pkt(reinterpret_cast<std::uint8_t*>(buf.data()), reinterpret_cast<std::uint8_t*>(buf.data()) + got->size);
      auto inner = UnwrapClientDatagram(self->cfg_, self->key_, u, std::move(pkt));
      if (!inner) {
        self->Failed(inner.error());
        // A bad datagram is recorded and dropped; the loop carries on with the next one.
        continue;
      }
      auto addr = transport::socks5::SplitAddr(*inner);
      if (!addr) continue;
      auto to = transport::socks5::UDPAddr(*addr);
      if (!to) continue;
      const Bytes payload(inner->begin() + static_cast<std::ptrdiff_t>(addr->size()), inner->end());
      // One exchange with the target per datagram.
      auto sock = net::socket::UdpConn::Listen(ex, net::Addr{"udp", "127.0.0.1", 0});
      if (!sock) continue;
      (void)co_await (*sock)->WriteTo(AsWire(payload), *to);
      (void)(*sock)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(2));
      std::vector<std::byte> back(65536);
      auto r = co_await (*sock)->ReadFrom(back);
      (void)(*sock)->Close();
      if (!r) continue;
      // The reply is labelled with the address the client asked for, followed by the target's
      // bytes.
      Bytes reply(*addr);
      reply.insert(reply.end(), reinterpret_cast<std::uint8_t*>(back.data()),
                   reinterpret_cast<std::uint8_t*>(back.data()) + r->size);
      const auto wrapped = WrapServerDatagram(self->cfg_, self->key_, u, reply);
      (void)co_await self->udp_->WriteTo(AsWire(wrapped), got->from);
    }
  }

  ServerConfig cfg_;
  asio::io_context io_;
  net::socket::TcpListener listener_;
  transport::shadowsocks::core::CipherPtr cipher_;
  Bytes key_;
  int overhead_ = 0;
  net::packet::EnhancePacketConnPtr udp_;
  // Used on the loop's thread only, so it needs no lock, unlike failures_.
  std::vector<net::Conn*> open_;
  mutable std::mutex mu_;
  std::vector<std::string> failures_;
  std::thread thread_;
};

}  // namespace zentra::adapter::outbound::ssrtest
