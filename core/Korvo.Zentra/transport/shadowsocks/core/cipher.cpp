/*
 * Turns a cipher name plus a key or password into a shared object that wraps connections in
 * encryption. `PickCipher` folds the name to upper case, resolves an alias, then lets `Build`
 * search the AEAD table and after it the stream table. `Build` settles the key, checks its length,
 * calls the entry's maker and puts the result in the wrapper class of its family. The tables are
 * built on first use and only read afterwards.
 */
#include "transport/shadowsocks/core/cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <type_traits>

#include "common/strings/strings.h"
#include "transport/shadowsocks/shadowaead/conn.h"
#include "transport/shadowsocks/shadowstream/conn.h"

namespace zentra::transport::shadowsocks::core {

namespace net = common::net;
namespace packet = common::net::packet;

namespace {

// One table row: the key length in bytes and the maker that takes such a key. Several AES names
// share a maker, so the length in the row is what tells the variants apart.
template <class Family>
struct Entry {
  std::size_t key_size;
  Result<Family> (*make)(std::span<const std::uint8_t>);
};

using AeadEntry = Entry<shadowaead::CipherPtr>;
using StreamEntry = Entry<shadowstream::CipherPtr>;

// Keys are upper case because `PickCipher` folds the name before the lookup. `std::less<>` lets
// `find` take a `string_view` without building a string.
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

// Searched only after `AeadTable`, so a name put in both tables would never reach this one.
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

// Applied once, not repeatedly: each value must be a key of `AeadTable` itself, not another alias.
// The stream names have no aliases here.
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

// Unlike the AEAD wrapper, this one keeps the raw key, because `Stream` exposes it. The pointer
// `Stream` returns is good only while this object lives.
class StreamCipher final : public Cipher {
 public:
  StreamCipher(shadowstream::CipherPtr c, Bytes key) : c_(std::move(c)) {
    // Reads from `c_`, since the parameter `c` has already been moved from.
    key_.iv_size = c_->IVSize();
    key_.key = std::move(key);
  }
  // `OPENSSL_cleanse` is used because an ordinary fill just before the memory is freed may be
  // optimised away.
  ~StreamCipher() override { OPENSSL_cleanse(key_.key.data(), key_.key.size()); }
  const StreamKey* Stream() const override { return &key_; }
  packet::EnhancePacketConnPtr PacketConn(packet::EnhancePacketConnPtr pc) const override {
    return std::make_unique<shadowstream::PacketConn>(std::move(pc), c_);
  }
  net::ConnPtr StreamConn(net::ConnPtr c) const override {
    return std::make_unique<shadowstream::Conn>(std::move(c), c_);
  }

 private:
  shadowstream::CipherPtr c_;
  StreamKey key_;
};

// Holds no state, which lets `Dummy` hand one instance to every caller.
class PassThrough final : public Cipher {
 public:
  packet::EnhancePacketConnPtr PacketConn(packet::EnhancePacketConnPtr pc) const override { return pc; }
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return c; }
};

// `found` separates a name missing from this table from a known name whose key or maker failed.
// Without it the caller could not tell whether trying the next table makes sense.
template <class Family, class Table, class Wrap>
Result<CipherPtr> Build(const Table& table, std::string_view name, std::span<const std::uint8_t> key,
                        std::string_view password, bool& found) {
  auto it = table.find(name);
  if (it == table.end()) return Fail(ErrCipherNotSupported);
  // Set before the key checks, so "AES-256-GCM" with a 16-byte key reports that 32 bytes are
  // needed, not an unsupported cipher.
  found = true;
  Bytes k(key.begin(), key.end());
  // The password counts only when no key is given. A derived key has the table's length by
  // construction, so the check below can reject only a key passed in by the caller.
  if (k.empty()) k = Kdf(password, it->second.key_size);
  if (k.size() != it->second.key_size) return Fail(shadowaead::KeySizeError(it->second.key_size));
  auto c = it->second.make(k);
  if (!c) {
    OPENSSL_cleanse(k.data(), k.size());
    return Fail(c.error());
  }
  CipherPtr out;
  // The choice has to be made at compile time because the constructors differ: `StreamCipher`
  // takes the key as well. Moving `k` there leaves the wiping to its destructor; in the other
  // branch the maker has already used the key, so the local copy is wiped here.
  if constexpr (std::is_same_v<Wrap, StreamCipher>) {
    out = std::make_shared<Wrap>(std::move(*c), std::move(k));
  } else {
    OPENSSL_cleanse(k.data(), k.size());
    out = std::make_shared<Wrap>(std::move(*c));
  }
  return out;
}

}  // namespace

// Returns the same pointer on each call, so callers can recognise the pass-through cipher by
// comparing pointers.
CipherPtr Dummy() {
  static const CipherPtr d = std::make_shared<PassThrough>();
  return d;
}

// Each round adds 16 bytes until `size` is reached, then the surplus is cut. For 24 bytes two
// rounds give 32 and the last 8 are dropped; for 0 the loop never runs. The overshoot is at most
// 15 bytes, so the reserved space suffices.
Bytes Kdf(std::string_view password, std::size_t size) {
  Bytes out;
  out.reserve(size + 16);
  Bytes prev;
  while (out.size() < size) {
    // `prev` is empty in the first round, which makes the first digest that of the password alone.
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

CipherPtr AeadFrom(shadowaead::CipherPtr c) { return std::make_shared<AeadCipher>(std::move(c)); }

Result<CipherPtr> PickCipher(std::string_view name, std::span<const std::uint8_t> key, std::string_view password) {
  std::string n = common::strings::Upper(name);
  // Tested before any key check, so a key or password given with this name is ignored.
  if (n == "DUMMY") {
    return Dummy();
  }
  if (auto a = Aliases().find(n); a != Aliases().end()) n = a->second;
  bool found = false;
  // `decltype` yields a reference type here, and `const Table&` collapses to that same reference,
  // so the map is not copied.
  auto aead = Build<shadowaead::CipherPtr, decltype(AeadTable()), AeadCipher>(AeadTable(), n, key, password, found);
  // Tests `found` rather than success: a known AEAD name with a bad key must return its own error
  // instead of falling through to the stream table.
  if (found) return aead;
  auto stream =
      Build<shadowstream::CipherPtr, decltype(StreamTable()), StreamCipher>(StreamTable(), n, key, password, found);
  if (found) return stream;
  return Fail(ErrCipherNotSupported);
}

}  // namespace zentra::transport::shadowsocks::core
