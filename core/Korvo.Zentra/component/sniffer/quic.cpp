// QUIC Initial packets: header and packet protection removed with the
// version's initial keys, CRYPTO frames reassembled into the ClientHello.

#include "component/sniffer/quic.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "common/coro/asio.h"

namespace zentra::component::sniffer {
namespace {

constexpr std::uint32_t kVersion1 = 0x00000001;
constexpr std::uint32_t kVersionDraft29 = 0xff00001d;

constexpr std::array<std::uint8_t, 20> kSalt1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                                 0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<std::uint8_t, 20> kSaltDraft29 = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                                       0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};

const Error ErrAuthFailed{"cipher: message authentication failed"};

// A bounds-checked reader over one buffer.
struct Reader {
  // `at` never passes b.size(), which keeps the subtraction in Left() from wrapping; each method
  // checks the room before it advances.
  std::span<const std::byte> b;
  std::size_t at = 0;

  std::size_t Left() const { return b.size() - at; }
  bool Byte(std::uint8_t& v) {
    if (Left() < 1) return false;
    v = std::to_integer<std::uint8_t>(b[at++]);
    return true;
  }
  // The comparison is done in 64 bits before narrowing, because n often comes straight from a
  // varint and can be far larger than the buffer.
  bool Skip(std::uint64_t n) {
    if (n > Left()) return false;
    at += static_cast<std::size_t>(n);
    return true;
  }
  // A QUIC variable-length integer.
  bool Varint(std::uint64_t& v) {
    std::uint8_t first = 0;
    if (!Byte(first)) return false;
    // The top two bits of the first byte select a length of 1, 2, 4 or 8 bytes and the other six
    // start the value. Bytes 44 9e give length 2 and 0x049e, which is 1182.
    const std::size_t len = std::size_t{1} << (first >> 6);
    if (Left() < len - 1) return false;
    v = first & 0x3f;
    for (std::size_t i = 1; i < len; ++i) v = (v << 8) | std::to_integer<std::uint8_t>(b[at++]);
    return true;
  }
};

using Secret = std::array<std::uint8_t, 32>;

// The salt is the HMAC key and the connection ID the message; swapping them would yield different
// keys and no packet would open.
Secret HkdfExtract(std::span<const std::uint8_t> salt, std::span<const std::byte> ikm) {
  Secret out{};
  unsigned len = 0;
  HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(ikm.data()),
       ikm.size(), out.data(), &len);
  return out;
}

// HKDF-Expand-Label of TLS 1.3 with an empty context; `n` is at most 32.
template <std::size_t N>
std::array<std::uint8_t, N> ExpandLabel(const Secret& secret, std::string_view label) {
  static_assert(N <= 32);
  // Holds the output length, the prefixed label with its own length byte, an empty context and the
  // block counter. For "quic key" with N = 16 that is 00 10 0e, the 14 characters of "tls13 quic
  // key", 00 and 01: 19 bytes in all.
  std::array<std::uint8_t, 2 + 1 + 255 + 1 + 1> info{};
  std::size_t i = 0;
  info[i++] = 0;
  info[i++] = static_cast<std::uint8_t>(N);
  const std::string full = "tls13 " + std::string(label);
  info[i++] = static_cast<std::uint8_t>(full.size());
  std::memcpy(info.data() + i, full.data(), full.size());
  i += full.size();
  info[i++] = 0;  // context length
  info[i++] = 1;  // the first (and only) block's counter
  Secret t{};
  unsigned len = 0;
  // One HMAC-SHA256 block yields 32 bytes, enough for every N the assertion admits; shorter
  // outputs are its prefix.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), info.data(), i, t.data(), &len);
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), t.data(), N);
  return out;
}

struct InitialKeys {
  std::array<std::uint8_t, 16> hp, key;
  std::array<std::uint8_t, 12> iv;
};

// Derives in three steps: salt and connection ID give the initial secret, that gives the client
// secret, and that gives the three packet keys. Only the client direction is derived, so server
// packets would not open with the result.
InitialKeys ClientKeys(std::uint32_t version, std::span<const std::byte> dcid) {
  // Anything other than version 1 gets the draft-29 salt, so the caller must have rejected other
  // versions first.
  const auto initial =
      HkdfExtract(version == kVersion1 ? std::span<const std::uint8_t>(kSalt1) : std::span<const std::uint8_t>(kSaltDraft29), dcid);
  const auto client = ExpandLabel<32>(initial, "client in");
  // The order follows the fields of InitialKeys. hp and key have the same type, so swapping them
  // would still compile.
  return InitialKeys{ExpandLabel<16>(client, "quic hp"), ExpandLabel<16>(client, "quic key"),
                     ExpandLabel<12>(client, "quic iv")};
}

// Frees the context on every return path. The implicit copy would share the pointer and free it
// twice, so instances stay local.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Encrypts the 16-byte sample as a single AES block, so no Final call is needed. The caller uses
// five bytes of the mask: one for the flags and up to four for the packet number.
bool HeaderMask(const std::array<std::uint8_t, 16>& hp, const std::byte* sample, std::array<std::uint8_t, 16>& mask) {
  CipherCtx c;
  int n = 0;
  return c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_128_ecb(), nullptr, hp.data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(c.ctx, 0) == 1 &&
         EVP_EncryptUpdate(c.ctx, mask.data(), &n, reinterpret_cast<const unsigned char*>(sample), 16) == 1 && n == 16;
}

// AES-128-GCM open of `sealed` (ciphertext then 16-byte tag) into `out`.
bool Open(const InitialKeys& k, const std::array<std::uint8_t, 12>& nonce, std::span<const std::uint8_t> aad,
          std::span<const std::byte> sealed, std::vector<std::byte>& out) {
  // Requires at least 16 bytes in `sealed`, or the size wraps. ReadQuicData ensures this by
  // checking Length against the packet number length plus 16.
  const std::size_t n = sealed.size() - 16;
  out.resize(n);
  CipherCtx c;
  int len = 0;
  // The cipher is chosen first so that the IV length can be set before the key and nonce are
  // loaded. The update with a null output feeds the header in as authenticated data, and must
  // precede the ciphertext.
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, k.key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // This writes plaintext before the tag has been checked, so `out` must not be used when the
  // function returns false.
  if (EVP_DecryptUpdate(c.ctx, o, &len, reinterpret_cast<const unsigned char*>(sealed.data()), static_cast<int>(n)) != 1)
    return false;
  std::array<std::uint8_t, 16> tag{};
  std::memcpy(tag.data(), sealed.data() + n, 16);
  // The expected tag has to be in place before the Final call, which does the comparison and fails
  // on a mismatch.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1) return false;
  int fin = 0;
  return EVP_DecryptFinal_ex(c.ctx, o + len, &fin) == 1;
}

}  // namespace

QuicPacketSender::QuicPacketSender(constant::PacketSenderPtr sender, ReplaceDomain replace)
    : replace_(std::move(replace)), sender_(std::move(sender)) {}

Task<void> QuicPacketSender::Send(constant::PacketAdapterPtr packet) {
  bool closed = false;
  {
    // The lock covers only the flag and is released before ReadQuicData, which takes the same
    // non-recursive mutex itself.
    std::shared_lock lock(lock_);
    closed = closed_;
  }
  // Sniffing never holds back traffic: an error only ends the sniffing, and the packet is
  // forwarded either way. The data must be read before the packet is moved into the inner sender.
  if (!closed && !ReadQuicData(packet->Data())) CloseSniffing();
  co_await sender_->Send(std::move(packet));
}

Task<Result<void>> QuicPacketSender::DoSniff(constant::MetadataPtr metadata) {
  auto executor = co_await asio::this_coro::executor;
  // Shared because the waker keeps its own copy, which can outlive this wait: after a timeout it
  // stays in wakers_ until sniffing closes.
  auto timer = std::make_shared<asio::steady_timer>(executor, kQuicSniffWait);
  bool raised = false;
  {
    std::unique_lock lock(lock_);
    // Testing the flag and adding the waker under one exclusive lock leaves no gap: a concurrent
    // close is either seen here or finds the waker in the list.
    raised = closed_;
    if (!raised) {
      // Closing may happen on another thread: the timer is cancelled on its own.
      wakers_.push_back([executor, timer] { asio::post(executor, [timer] { timer->cancel(); }); });
    }
  }
  if (!raised) {
    auto [ec] = co_await timer->async_wait(kAwait);
    // A cancelled wait means sniffing closed; normal expiry carries no such error and counts as a
    // timeout.
    raised = ec == asio::error::operation_aborted;
  }
  if (raised) {
    // Being woken does not imply a host, since sniffing also closes on a parse error or on
    // Close(). The name is copied under the lock so that the callback runs without it.
    std::optional<std::string> host;
    {
      std::shared_lock lock(lock_);
      host = result_;
    }
    if (host && replace_) replace_(*metadata, *host);
  } else {
    // After a timeout, closing lets later packets pass unexamined and releases the reassembly
    // buffer.
    CloseSniffing();
  }
  co_return co_await sender_->DoSniff(std::move(metadata));
}

void QuicPacketSender::Close() {
  sender_->Close();
  CloseSniffing();
}

void QuicPacketSender::CloseSniffing() {
  // Wakers are moved out under the lock and called after it is released, so none of them runs
  // while the mutex is held.
  std::vector<std::function<void()>> wake;
  {
    std::unique_lock lock(lock_);
    // Later calls end here, so each waker is raised once even when a result, a timeout and Close()
    // all lead to this method.
    if (closed_) return;
    closed_ = true;
    wake.swap(wakers_);
    // Only the reassembly state is dropped. result_ is kept, because DoSniff and Host() read it
    // after closing.
    buffer_.Reset();
    used_ = 0;
    ranges_.clear();
  }
  for (auto& w : wake) w();
}

std::optional<std::string> QuicPacketSender::Host() const {
  std::shared_lock lock(lock_);
  return result_;
}

bool QuicPacketSender::Closed() const {
  std::shared_lock lock(lock_);
  return closed_;
}

// Success means only that sniffing may go on, not that a host was found; the host arrives through
// result_. Header checks come first, then key derivation and unmasking, then decryption, then the
// frames.
Result<void> QuicPacketSender::ReadQuicData(std::span<const std::byte> payload) {
  Reader r{payload};
  std::uint8_t first = 0;
  if (!r.Byte(first)) return Fail(ErrNotQUIC);
  // Both top bits must be set: the long header form and the fixed bit. A first byte of 0x40 fails
  // here.
  if ((first & 0xc0) != 0xc0) return Fail(ErrNotQUICInitial);
  std::uint32_t version = 0;
  for (int i = 0; i < 4; ++i) {
    std::uint8_t b = 0;
    if (!r.Byte(b)) return Fail(ErrNotQUIC);
    version = (version << 8) | b;
  }
  if (version != kVersion1 && version != kVersionDraft29) return Fail(ErrNotQUIC);
  std::uint8_t dcid_len = 0;
  // An empty destination ID is refused, as the keys are derived from it.
  if (!r.Byte(dcid_len) || dcid_len == 0) return Fail(ErrNotQUIC);
  const std::size_t dcid_at = r.at;
  if (!r.Skip(dcid_len)) return Fail(ErrNotQUIC);
  const std::span<const std::byte> dcid = payload.subspan(dcid_at, dcid_len);
  std::uint8_t scid_len = 0;
  if (!r.Byte(scid_len) || !r.Skip(scid_len)) return Fail(ErrNotQUIC);
  // These bits hold the packet type, zero for Initial in both accepted versions. Other types
  // return success so that sniffing continues with the next datagram.
  if ((first & 0x30) != 0) return {};  // 0-RTT, Handshake or Retry: not looked at

  std::uint64_t token = 0, length = 0;
  if (!r.Varint(token) || !r.Skip(token) || !r.Varint(length)) return Fail(ErrNotQUIC);
  const std::size_t pn_offset = r.at;
  // The sample starts four bytes after the packet number begins, whatever that number's real
  // length, which is still hidden at this point. Hence 4 + 16 bytes must be present.
  if (payload.size() < pn_offset + 4 + 16) return Fail(ErrNotQUIC);
  // Length may be shorter than the rest of the datagram; bytes after this packet are not examined.
  if (length > payload.size() - pn_offset) return Fail(ErrNotQUIC);

  const InitialKeys keys = ClientKeys(version, dcid);
  std::array<std::uint8_t, 16> mask{};
  if (!HeaderMask(keys.hp, payload.data() + pn_offset + 4, mask)) return Fail(ErrNotQUIC);
  // In a long header only the low four bits are masked. A first byte of 0xc0 with mask bits 3
  // becomes 0xc3, whose low two bits give a 4-byte packet number.
  const std::uint8_t unmasked = first ^ (mask[0] & 0x0f);
  const std::size_t pn_len = (unmasked & 3) + 1;
  // The packet number and at least the AEAD tag must lie inside Length.
  if (length < pn_len + 16) return Fail(ErrNotQUIC);

  // The sender authenticated the unprotected header, so the copy must have its flags and packet
  // number unmasked before it goes to Open.
  std::vector<std::uint8_t> header(pn_offset + pn_len);
  std::memcpy(header.data(), payload.data(), header.size());
  header[0] = unmasked;
  std::array<std::uint8_t, 12> nonce = keys.iv;
  for (std::size_t i = 0; i < pn_len; ++i) {
    header[pn_offset + i] ^= mask[1 + i];
    // The packet number is XORed into the end of the IV: four bytes touch nonce[8] to nonce[11],
    // one byte touches only nonce[11].
    nonce[12 - pn_len + i] ^= header[pn_offset + i];
  }
  std::vector<std::byte> plain;
  if (!Open(keys, nonce, header, payload.subspan(pn_offset + pn_len, static_cast<std::size_t>(length) - pn_len), plain))
    return Fail(ErrAuthFailed);

  Reader f{plain};
  while (f.Left() > 0) {
    // Another thread may close sniffing while the frames are being walked, which is no error.
    if (Closed()) return {};
    std::uint8_t type = 0;
    f.Byte(type);
    switch (type) {
      // Padding and ping frames are a single type byte, so there is nothing more to skip.
      case 0x00:
      case 0x01: break;
      case 0x02:
      case 0x03: {
        std::uint64_t largest = 0, delay = 0, count = 0, first_range = 0;
        if (!f.Varint(largest) || !f.Varint(delay) || !f.Varint(count) || !f.Varint(first_range))
          return Fail(ErrUnexpectedEOF);
        // ACK fields are read only to find the next frame. A huge count still ends at the buffer's
        // end, since each turn consumes at least two bytes or fails.
        for (std::uint64_t i = 0; i < count; ++i) {
          std::uint64_t gap = 0, range = 0;
          if (!f.Varint(gap) || !f.Varint(range)) return Fail(ErrUnexpectedEOF);
        }
        if (type == 0x03) {
          std::uint64_t e = 0;
          for (int i = 0; i < 3; ++i)
            if (!f.Varint(e)) return Fail(ErrUnexpectedEOF);
        }
        break;
      }
      case 0x06: {
        std::uint64_t offset = 0, len = 0;
        if (!f.Varint(offset) || !f.Varint(len)) return Fail(ErrUnexpectedEOF);
        if (len > f.Left()) return Fail(ErrUnexpectedEOF);
        // Subtracting instead of adding avoids overflow. Offset 16380 with length 10 fails, since
        // only 4 bytes remain below the limit of 16384.
        if (offset > kQuicCryptoLimit || len > kQuicCryptoLimit - offset) return Fail(ErrShortBuffer);
        const std::span<const std::byte> data = std::span<const std::byte>(plain).subspan(f.at, static_cast<std::size_t>(len));
        f.Skip(len);
        if (auto a = AddCrypto(offset, data); !a) return a;
        break;
      }
      case 0x1c: {
        std::uint64_t code = 0, frame = 0, reason = 0;
        if (!f.Varint(code) || !f.Varint(frame) || !f.Varint(reason) || !f.Skip(reason)) return Fail(ErrUnexpectedEOF);
        break;
      }
      // Without knowing a frame's layout its end cannot be found, so the walk has to stop.
      default: return Fail(ErrNotQUICInitial);
    }
  }
  return TryAssemble();
}

// Copies one piece to its place in the stream. The caller has already checked that offset plus
// size stays within kQuicCryptoLimit, so the copy cannot leave the buffer.
Result<void> QuicPacketSender::AddCrypto(std::uint64_t offset, std::span<const std::byte> data) {
  std::unique_lock lock(lock_);
  if (closed_) return {};
  // The buffer is taken with the first CRYPTO frame, and the closed_ check above keeps a late
  // frame from taking one after it was given back.
  if (buffer_.size() == 0) buffer_ = common::pool::PooledBuffer(kQuicCryptoLimit);
  const std::size_t start = static_cast<std::size_t>(offset);
  const std::size_t end = start + data.size();
  used_ = std::max(used_, end);
  if (!data.empty()) std::memcpy(buffer_.data() + start, data.data(), data.size());
  ranges_.emplace_back(start, end);
  std::sort(ranges_.begin(), ranges_.end());
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  // Sorted by start, a range joins the previous one when it overlaps or just touches it: [0,700)
  // and [700,1611) become [0,1611), while [0,100) and [101,300) stay apart. Repeated data adds no
  // new range.
  for (const auto& r : ranges_) {
    if (!merged.empty() && r.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, r.second);
    else
      merged.push_back(r);
  }
  ranges_ = std::move(merged);
  return {};
}

Result<void> QuicPacketSender::TryAssemble() {
  Result<std::string> host = Fail(ErrNoClue);
  {
    std::shared_lock lock(lock_);
    if (closed_) return {};
    // An incomplete stream returns success, so the next packet can fill it. One range from 0 to
    // used_ means no holes, and more than 4 bytes means there is data beyond the handshake header.
    if (ranges_.size() != 1 || ranges_[0].first != 0 || ranges_[0].second != used_ || used_ <= 4) return {};
    const std::size_t announced = (std::to_integer<std::size_t>(buffer_.data()[2]) << 8) |
                                  std::to_integer<std::size_t>(buffer_.data()[3]);
    // A header announcing 296 bytes needs used_ to be exactly 300; otherwise the message is not
    // taken as whole.
    if (announced + 4 != used_) return {};
    host = ReadClientHello({buffer_.data(), used_});
  }
  if (!host) return Fail(host.error());
  {
    // A shared lock cannot be upgraded, so the first one is released before this is taken. The
    // result must be stored before CloseSniffing wakes DoSniff, which would otherwise find no
    // host.
    std::unique_lock lock(lock_);
    result_ = std::move(*host);
  }
  CloseSniffing();
  return {};
}

constant::PacketSenderPtr QuicSniffer::WrapperSender(constant::PacketSenderPtr sender, ReplaceDomain replace) {
  return std::make_shared<QuicPacketSender>(std::move(sender), std::move(replace));
}

}  // namespace zentra::component::sniffer
