/*
 * Carries streams and datagrams over an inner connection in the AEAD form of Shadowsocks. A stream
 * is a salt followed by chunks, each a sealed two-byte length and a sealed payload; Write goes
 * through WritePieces, which seals into a room and sends it, while Read opens chunks out of a
 * read-ahead buffer that Fill tops up. The two directions keep separate AEADs and nonces, which
 * advance with every seal or open and so must stay in step with the peer. Datagrams stand alone:
 * Pack and Unpack use a new salt for each, and PacketConn applies them.
 */
#include "transport/shadowsocks/shadowaead/conn.h"

#include <algorithm>
#include <cstring>

#include "common/utils/crypto_rand.h"

namespace zentra::transport::shadowsocks::shadowaead {

namespace net = common::net;
namespace pool = common::pool;

namespace {

constexpr std::size_t kTag = AEAD::kTagSize;
// A sealed length takes 2 + 16 = 18 bytes on the wire.
constexpr std::size_t kLenPart = 2 + kTag;
constexpr std::size_t kMaxChunk = kLenPart + kPayloadSizeMask + kTag;
// The read-ahead room: a few whole chunks per read from below.
constexpr std::size_t kReadRoom = 65536;
// The send room: three whole chunks (and a salt) per write below.
constexpr std::size_t kWriteRoom = 65536;
// Writes larger than the send room (a multiplexer's batch of frames) are
// sealed into a room of their own, kept by the connection, of up to this many
// whole chunks, so that a batch goes out in one or two writes below rather
// than one per three chunks.
constexpr std::size_t kBatchChunks = 16;
constexpr std::size_t kBatchRoom = 32 + kBatchChunks * kMaxChunk;
// Reads asking for more than the read-ahead room (a multiplexer's frame
// reader) read ahead into a room of this size, kept by the connection.
constexpr std::size_t kBatchReadRoom = 256 * 1024;

std::uint8_t* U8(std::byte* p) { return reinterpret_cast<std::uint8_t*>(p); }
const std::uint8_t* U8(const std::byte* p) { return reinterpret_cast<const std::uint8_t*>(p); }

}  // namespace

// Nothing is sent or derived here: the first Write sends our salt, and the first Read waits for
// the peer's.
Conn::Conn(net::ConnPtr inner, CipherPtr cipher) : ConnWrapper(std::move(inner)), cipher_(std::move(cipher)) {}

// Moves the unread bytes to the front and appends one read from below. Read calls it only once the
// opened bytes it still owes are handed out, as the move would overwrite them.
Task<Result<void>> Conn::Fill() {
  if (start_ > 0) {
    std::memmove(in_.data(), in_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  auto n = co_await inner().Read(std::span(in_.data() + end_, in_.size() - end_));
  // After the move, `end_` counts just the unread bytes. With none left and no chunk length
  // waiting for its payload, the end fell between chunks and passes on as a normal end.
  if (!n) {
    // A stream that ends inside a salt or a chunk ends early.
    if (n.error().Is(net::ErrEof) && (end_ > 0 || chunk_len_)) co_return Fail(net::ErrUnexpectedEOF);
    co_return Fail(n.error());
  }
  end_ += *n;
  co_return Result<void>{};
}

// Hands out leftovers first, then a stored error or end mark, and only then opens new chunks. It
// opens as many as are buffered and fit, and waits for the inner connection only while it has
// nothing to give.
Task<Result<std::size_t>> Conn::Read(std::span<std::byte> into) {
  if (pending_ < pending_end_) {
    const std::size_t n = std::min(into.size(), pending_end_ - pending_);
    std::memcpy(into.data(), in_.data() + pending_, n);
    pending_ += n;
    co_return n;
  }
  if (err_) co_return Fail(*err_);
  if (zero_pending_) {
    zero_pending_ = false;
    co_return Fail(ErrZeroChunk);
  }
  if (into.size() > kReadRoom && in_.size() < kBatchReadRoom) {
    // A reader that takes large reads gets a larger read-ahead room, the
    // bytes not yet opened moved over.
    pool::PooledBuffer big(kBatchReadRoom);
    if (end_ > start_) std::memcpy(big.data(), in_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    in_ = std::move(big);
  }
  if (!dec_) {
    if (in_.size() == 0) in_ = pool::PooledBuffer(kReadRoom);
    const std::size_t salt = cipher_->SaltSize();
    while (end_ - start_ < salt) {
      if (auto r = co_await Fill(); !r) co_return Fail(r.error());
    }
    // Checked before any key is derived. The error is stored, so later reads fail the same way
    // instead of taking the following bytes for a salt.
    if (filter_ && !filter_->CheckAndAdd(std::span(U8(in_.data() + start_), salt))) {
      err_ = ErrRepeatedSalt;
      co_return Fail(ErrRepeatedSalt);
    }
    auto d = cipher_->Decrypter(std::span(U8(in_.data() + start_), salt));
    if (!d) co_return Fail(d.error());
    dec_ = std::move(*d);
    start_ += salt;
  }
  const std::size_t nonce_size = dec_->NonceSize();
  // A view of `rnonce_` itself, so each Increment below shows in the next Open.
  const std::span<const std::uint8_t> nonce(rnonce_, nonce_size);
  std::size_t done = 0;
  // A failure after some chunks were opened waits for the next read.
  auto failed = [&](Error e) -> Result<std::size_t> {
    if (done == 0) return Fail(std::move(e));
    err_ = std::move(e);
    return done;
  };
  for (;;) {
    while (true) {
      std::size_t avail = end_ - start_;
      if (!chunk_len_) {
        if (avail < kLenPart) break;
        std::uint8_t len[2];
        auto opened = dec_->Open(len, nonce, std::span(U8(in_.data() + start_), kLenPart));
        // Each open uses up one nonce, so a chunk takes two, one for the length and one for the
        // payload. The end mark has no payload and takes one.
        Increment(std::span(rnonce_, nonce_size));
        if (!opened) co_return failed(opened.error());
        const std::size_t n = ((std::size_t(len[0]) << 8) | len[1]) & kPayloadSizeMask;
        if (n == 0) {
          // An end mark: consumed, and reported once, after what came before
          // it; reading may go on behind it.
          start_ += kLenPart;
          if (done == 0) co_return Fail(ErrZeroChunk);
          zero_pending_ = true;
          co_return done;
        }
        // Remembered across reads: if the payload has not arrived yet, the length cannot be opened
        // a second time, because its nonce has passed.
        chunk_len_ = n;
        start_ += kLenPart;
        avail -= kLenPart;
      }
      const std::size_t n = *chunk_len_;
      if (avail < n + kTag) break;
      const auto sealed = std::span(U8(in_.data() + start_), n + kTag);
      // Opens straight into the caller's buffer, which saves a copy. Only the plaintext has to
      // fit, not the tag.
      if (into.size() - done >= n) {
        auto opened = dec_->Open(U8(into.data() + done), nonce, sealed);
        Increment(std::span(rnonce_, nonce_size));
        if (!opened) co_return failed(opened.error());
        done += n;
        start_ += n + kTag;
        chunk_len_.reset();
        if (one_chunk_) co_return done;
        continue;
      }
      // The next chunk does not fit in what is left of the view, so return what is there; its
      // length stays in `chunk_len_` for the next read.
      if (done > 0) break;
      // Larger than the caller's view: open in place and hand it out in parts.
      auto opened = dec_->Open(U8(in_.data() + start_), nonce, sealed);
      Increment(std::span(rnonce_, nonce_size));
      if (!opened) co_return Fail(opened.error());
      // The opened bytes stay in `in_` behind `start_`. A 1000-byte chunk read through a 300-byte
      // view gives 300 now, then 300, 300 and 100 from the leftovers, without touching the inner
      // connection.
      pending_ = start_;
      pending_end_ = start_ + n;
      start_ += n + kTag;
      chunk_len_.reset();
      const std::size_t give = std::min(into.size(), n);
      std::memcpy(into.data(), in_.data() + pending_, give);
      pending_ += give;
      co_return give;
    }
    if (done > 0) co_return done;
    if (auto r = co_await Fill(); !r) co_return Fail(r.error());
  }
}

Task<Result<std::size_t>> Conn::Write(std::span<const std::byte> from) {
  const std::span<const std::byte> one[1] = {from};
  // Awaited rather than returned as a task, since `one` lives in this frame and must last until
  // the write is done.
  co_return co_await WritePieces(one);
}

Task<Result<std::size_t>> Conn::WriteGather(std::span<const std::span<const std::byte>> pieces) {
  return WritePieces(pieces);
}

// Treats the pieces as one run of bytes, cut into chunks without regard to where a piece ends. The
// caller must keep the pieces alive until the task finishes.
Task<Result<std::size_t>> Conn::WritePieces(std::span<const std::span<const std::byte>> pieces) {
  const std::size_t total = net::GatherSize(pieces);
  pool::PooledBuffer small;
  const bool batch = total > kWriteRoom;
  if (batch && batch_out_.size() == 0) batch_out_ = pool::PooledBuffer(kBatchRoom);
  if (!batch) small = pool::PooledBuffer(kWriteRoom);
  std::byte* const out = batch ? batch_out_.data() : small.data();
  const std::size_t room = batch ? batch_out_.size() : small.size();
  std::size_t off = 0;
  // The first write puts a random salt at the front of the room, so it leaves together with the
  // first chunks.
  if (!enc_) {
    const std::size_t salt = cipher_->SaltSize();
    auto s = std::span(U8(out), salt);
    if (auto r = common::utils::CryptoRandom(s); !r) co_return Fail(r.error());
    // Read checks the same filter, so our own salt sent back to us is refused as repeated.
    if (filter_) filter_->Add(s);
    auto e = cipher_->Encrypter(s);
    if (!e) co_return Fail(e.error());
    enc_ = std::move(*e);
    off = salt;
  }
  const std::size_t nonce_size = enc_->NonceSize();
  const std::span<const std::uint8_t> nonce(wnonce_, nonce_size);
  // One chunk: its sealed length, then its payload sealed from the parts it
  // spans.
  auto seal = [&](std::span<const std::span<const std::uint8_t>> parts, std::size_t n) -> Result<void> {
    // High byte first, as Read expects: 1000 goes out as 03 e8.
    std::uint8_t len[2] = {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    auto r = enc_->Seal(U8(out + off), nonce, len);
    Increment(std::span(wnonce_, nonce_size));
    if (!r) return r;
    off += kLenPart;
    if (n == 0) return {};
    r = enc_->SealGather(U8(out + off), nonce, parts);
    Increment(std::span(wnonce_, nonce_size));
    off += n + kTag;
    return r;
  };
  // An empty write is not a no-op: it sends a lone zero length, which the Read of the peer reports
  // as ErrZeroChunk.
  if (total == 0) {
    if (auto r = seal({}, 0); !r) co_return Fail(r.error());
    auto w = co_await inner().Write(std::span<const std::byte>(out, off));
    if (!w) co_return Fail(w.error());
    co_return 0;
  }
  // Where the next chunk starts: piece `at`, byte `in` of it.
  std::size_t at = 0, in = 0, taken = 0;
  // A chunk spanning more parts than this ends early.
  constexpr std::size_t kMaxParts = 16;
  std::span<const std::uint8_t> parts[kMaxParts];
  while (taken < total) {
    while (taken < total) {
      const std::size_t want = std::min(total - taken, kPayloadSizeMask);
      // Tests the full size wanted, so a chunk is sealed only if it surely fits; otherwise the
      // room is sent first and filled again from the start.
      if (off + kLenPart + want + kTag > room) break;
      std::size_t n = 0, count = 0;
      // With 20 pieces of 10 bytes, the first chunk stops at 16 parts with 160 bytes and the
      // second takes the other 40.
      while (n < want && count < kMaxParts) {
        // Steps over finished and empty pieces. It cannot run past the end, because bytes are
        // still owed whenever the loop gets here.
        while (in == pieces[at].size()) {
          ++at;
          in = 0;
        }
        const std::size_t k = std::min(want - n, pieces[at].size() - in);
        parts[count++] = std::span(U8(pieces[at].data() + in), k);
        in += k;
        n += k;
      }
      if (auto r = seal(std::span(parts, count), n); !r) co_return Fail(r.error());
      taken += n;
    }
    auto w = co_await inner().Write(std::span<const std::byte>(out, off));
    if (!w) co_return Fail(w.error());
    off = 0;
  }
  // Counts the caller's bytes only, not the salt, lengths and tags added on the wire.
  co_return total;
}

// The room must take a whole chunk, or the inner loop would stop before sealing anything and the
// outer one would never advance.
static_assert(kWriteRoom >= 32 + kMaxChunk, "the send room holds a salt and one whole chunk");

// Lays out salt, ciphertext and tag: 100 bytes with a 16-byte salt become 132. `plain` must not
// overlap the salt's place in `dst`, which is written first.
Result<std::span<std::uint8_t>> Pack(std::span<std::uint8_t> dst, std::span<const std::uint8_t> plain,
                                     const Cipher& cipher) {
  const std::size_t salt = cipher.SaltSize();
  if (dst.size() < salt) return Fail(ErrShortBuffer);
  if (auto r = common::utils::CryptoRandom(dst.first(salt)); !r) return Fail(r.error());
  auto aead = cipher.Encrypter(dst.first(salt));
  if (!aead) return Fail(aead.error());
  if (dst.size() < salt + plain.size() + kTag) return Fail(ErrShortBuffer);
  // A fixed nonce works because each packet's random salt gives it a subkey of its own. The 32
  // bytes cover the longest nonce in use, that of AEGIS-256.
  const std::uint8_t zero[32] = {};
  if (auto r = (*aead)->Seal(dst.data() + salt, std::span(zero, (*aead)->NonceSize()), plain); !r) {
    return Fail(r.error());
  }
  return dst.first(salt + plain.size() + kTag);
}

Result<std::span<std::uint8_t>> Unpack(std::span<std::uint8_t> dst, std::span<const std::uint8_t> pkt,
                                       const Cipher& cipher) {
  const std::size_t salt = cipher.SaltSize();
  if (pkt.size() < salt) return Fail(ErrShortPacket);
  auto aead = cipher.Decrypter(pkt.first(salt));
  if (!aead) return Fail(aead.error());
  if (pkt.size() < salt + kTag) return Fail(ErrShortPacket);
  // Written as a sum, so that no unsigned subtraction can wrap. `dst` needs room for the plaintext
  // only, and may start right behind the salt in `pkt` to open in place.
  if (salt + dst.size() + kTag < pkt.size()) return Fail(ErrShortBuffer);
  const std::uint8_t zero[32] = {};
  const std::size_t n = pkt.size() - salt - kTag;
  if (auto r = (*aead)->Open(dst.data(), std::span(zero, (*aead)->NonceSize()), pkt.subspan(salt)); !r) {
    return Fail(r.error());
  }
  return dst.first(n);
}

Task<Result<std::size_t>> PacketConn::WriteTo(std::span<const std::byte> from, const net::Addr& to) {
  // The pooled buffer bounds the datagram: if salt, payload and tag do not fit in it, Pack fails
  // with ErrShortBuffer.
  pool::PooledBuffer buf(pool::kMaxClassSize);
  auto packed = Pack(std::span(U8(buf.data()), buf.size()), std::span(U8(from.data()), from.size()), *cipher_);
  if (!packed) co_return Fail(packed.error());
  auto w = co_await inner_->WriteTo(std::as_bytes(*packed), to);
  if (!w) co_return Fail(w.error());
  co_return from.size();
}

// Receives and opens within the caller's buffer, which must therefore hold the whole sealed
// packet, salt and tag included, and not just the plaintext.
Task<Result<net::Received>> PacketConn::ReadFrom(std::span<std::byte> into) {
  auto got = co_await inner_->ReadFrom(into);
  if (!got) co_return Fail(got.error());
  const std::size_t salt = cipher_->SaltSize();
  auto pkt = std::span(U8(into.data()), got->size);
  auto dst = into.size() > salt ? std::span(U8(into.data()) + salt, into.size() - salt) : std::span<std::uint8_t>();
  auto plain = Unpack(dst, pkt, *cipher_);
  if (!plain) co_return Fail(plain.error());
  // The plaintext lies one salt further in and may overlap its target, so memmove is needed.
  std::memmove(into.data(), plain->data(), plain->size());
  co_return net::Received{plain->size(), std::move(got->from)};
}

Task<net::packet::WaitRead> PacketConn::WaitReadFrom() {
  auto r = co_await inner_->WaitReadFrom();
  if (r.err) co_return r;
  const std::size_t salt = cipher_->SaltSize();
  auto pkt = std::span(U8(r.data.data()), r.data.size());
  auto dst = pkt.size() > salt ? pkt.subspan(salt) : std::span<std::uint8_t>();
  auto plain = Unpack(dst, pkt, *cipher_);
  if (!plain) {
    // The result returned on failure carries no release function, so the buffer has to be given
    // back here.
    r.put();
    co_return net::packet::WaitRead{{}, {}, std::move(r.addr), plain.error()};
  }
  // Narrows the view to the plaintext in the same buffer, without a copy; the caller still
  // releases that buffer through `put`.
  r.data = std::as_writable_bytes(*plain);
  co_return r;
}

}  // namespace zentra::transport::shadowsocks::shadowaead
