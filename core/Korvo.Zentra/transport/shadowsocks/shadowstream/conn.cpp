/*
 * Carries Shadowsocks stream-cipher traffic over a wrapped connection or packet socket. On a
 * connection each direction sets up its keystream at first use: Write draws and sends an IV ahead
 * of its data, and Read takes the peer's IV whole before deciphering. The keystream then runs on
 * across calls, so bytes must pass through it once and in order. A datagram stands alone: Pack
 * puts a fresh IV before the enciphered payload, and UnpackInplace starts a new keystream from the
 * IV it finds.
 */
#include "transport/shadowsocks/shadowstream/conn.h"

#include <algorithm>
#include <cstring>

#include "common/pool/buffer_pool.h"
#include "common/utils/crypto_rand.h"

namespace zentra::transport::shadowsocks::shadowstream {

namespace net = common::net;
namespace pool = common::pool;

namespace {

std::uint8_t* U8(std::byte* p) { return reinterpret_cast<std::uint8_t*>(p); }
const std::uint8_t* U8(const std::byte* p) { return reinterpret_cast<const std::uint8_t*>(p); }

}  // namespace

Result<std::span<const std::uint8_t>> Conn::ObtainWriteIV() {
  // Empty means not drawn yet; it is filled only once the random bytes are there, so a failure
  // leaves it empty.
  if (write_iv_.empty()) {
    Bytes iv(cipher_->IVSize());
    if (auto r = common::utils::CryptoRandom(iv); !r) return Fail(r.error());
    write_iv_ = std::move(iv);
  }
  return std::span<const std::uint8_t>(write_iv_);
}

Task<Result<std::span<const std::uint8_t>>> Conn::ObtainReadIV() {
  const std::size_t size = cipher_->IVSize();
  if (read_iv_.size() < size) {
    Bytes iv(size);
    std::size_t got = 0;
    // One read may bring only part of the IV, say 5 of 16 bytes, so the next one continues behind
    // it.
    while (got < size) {
      auto n = co_await inner().Read(std::as_writable_bytes(std::span(iv).subspan(got)));
      if (!n) {
        // An end before the first byte stays a plain EOF; one inside the IV means a cut-off
        // stream.
        if (n.error().Is(net::ErrEof) && got > 0) co_return Fail(net::ErrUnexpectedEOF);
        co_return Fail(n.error());
      }
      got += *n;
    }
    read_iv_ = std::move(iv);
  }
  co_return std::span<const std::uint8_t>(read_iv_);
}

Task<Result<std::size_t>> Conn::Read(std::span<std::byte> into) {
  if (!dec_) {
    auto iv = co_await ObtainReadIV();
    if (!iv) co_return Fail(iv.error());
    auto d = cipher_->Decrypter(*iv);
    if (!d) co_return Fail(d.error());
    dec_ = std::move(*d);
  }
  auto n = co_await inner().Read(into);
  if (!n) co_return Fail(n.error());
  // Only the `*n` bytes that came are deciphered, in place; going further would put the keystream
  // out of step with the peer's.
  dec_->XORKeyStream(U8(into.data()), std::span(U8(into.data()), *n));
  co_return *n;
}

Task<Result<std::size_t>> Conn::Write(std::span<const std::byte> from) {
  if (!enc_) {
    // The IV goes first, in a write of its own; the writer exists once it went.
    auto iv = ObtainWriteIV();
    if (!iv) co_return Fail(iv.error());
    auto e = cipher_->Encrypter(*iv);
    if (!e) co_return Fail(e.error());
    auto w = co_await inner().Write(std::as_bytes(*iv));
    if (!w) co_return Fail(w.error());
    // Set only after the IV was written, so after a failure the next call sends the same kept IV.
    enc_ = std::move(*e);
  }
  std::size_t taken = 0;
  while (taken < from.size()) {
    const std::size_t n = std::min(from.size() - taken, write_buf_.size());
    // `from` is const, so the ciphertext goes to `write_buf_`; 5000 bytes leave as 2048, 2048 and
    // 904.
    enc_->XORKeyStream(write_buf_.data(), std::span(U8(from.data() + taken), n));
    auto w = co_await inner().Write(std::as_bytes(std::span(write_buf_).first(n)));
    if (!w) co_return Fail(w.error());
    taken += n;
  }
  co_return from.size();
}

Result<std::span<std::uint8_t>> Pack(std::span<std::uint8_t> dst, std::span<const std::uint8_t> plain,
                                     const Cipher& cipher) {
  const std::size_t iv = cipher.IVSize();
  // A 16-byte IV and 8 bytes of payload need 24 bytes of `dst`.
  if (dst.size() < iv + plain.size()) return Fail(ErrShortBuffer);
  if (auto r = common::utils::CryptoRandom(dst.first(iv)); !r) return Fail(r.error());
  auto s = cipher.Encrypter(dst.first(iv));
  if (!s) return Fail(s.error());
  (*s)->XORKeyStream(dst.data() + iv, plain);
  return dst.first(iv + plain.size());
}

Result<std::span<std::uint8_t>> UnpackInplace(std::span<std::uint8_t> pkt, const Cipher& cipher) {
  const std::size_t iv = cipher.IVSize();
  // A packet of just the IV is valid and gives an empty payload.
  if (pkt.size() < iv) return Fail(ErrShortPacket);
  auto s = cipher.Decrypter(pkt.first(iv));
  if (!s) return Fail(s.error());
  auto payload = pkt.subspan(iv);
  (*s)->XORKeyStream(payload.data(), payload);
  return payload;
}

Task<Result<std::size_t>> PacketConn::WriteTo(std::span<const std::byte> from, const net::Addr& to) {
  pool::PooledBuffer buf(pool::kMaxClassSize);
  auto packed = Pack(std::span(U8(buf.data()), buf.size()), std::span(U8(from.data()), from.size()), *cipher_);
  if (!packed) co_return Fail(packed.error());
  auto w = co_await inner_->WriteTo(std::as_bytes(*packed), to);
  if (!w) co_return Fail(w.error());
  // The count is that of the plain bytes, without the IV.
  co_return from.size();
}

Task<Result<net::Received>> PacketConn::ReadFrom(std::span<std::byte> into) {
  auto got = co_await inner_->ReadFrom(into);
  if (!got) co_return Fail(got.error());
  auto payload = UnpackInplace(std::span(U8(into.data()), got->size), *cipher_);
  if (!payload) co_return Fail(payload.error());
  // The payload sits one IV length into `into` and may overlap its new place, hence memmove.
  // `into` needs room for the IV too.
  std::memmove(into.data(), payload->data(), payload->size());
  co_return net::Received{payload->size(), std::move(got->from)};
}

Task<net::packet::WaitRead> PacketConn::WaitReadFrom() {
  auto r = co_await inner_->WaitReadFrom();
  if (r.err) co_return r;
  auto payload = UnpackInplace(std::span(U8(r.data.data()), r.data.size()), *cipher_);
  if (!payload) {
    // Called here because the result returned below carries an empty `put`, so the reader could
    // not do it.
    r.put();
    co_return net::packet::WaitRead{{}, {}, std::move(r.addr), payload.error()};
  }
  r.data = std::as_writable_bytes(*payload);
  co_return r;
}

}  // namespace zentra::transport::shadowsocks::shadowstream
