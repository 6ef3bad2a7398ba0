/*
 * Frames, seals and opens TLS records over a byte stream. Reads gather stream bytes in one buffer,
 * cut a record off it and open it with the read keys; writes seal records first, append them to a
 * shared queue and let whoever holds the write lock send it. Each direction counts its records
 * from zero, and the count feeds the nonce, so records must reach the wire in the order they were
 * sealed. Installing new keys replaces the whole direction state and so restarts its count.
 */
#include "component/tls/record.h"

#include <array>

#include "component/tls/wire.h"

namespace zentra::component::tls::core {

namespace {

constexpr std::size_t kRecordHeader = 5;
// TLS 1.3 allows 256 bytes of expansion, TLS 1.2 2048.
constexpr std::size_t kMaxCiphertext = kMaxPlaintext + 2048;

// Big-endian form of the sequence number, as TLS 1.2 authenticates it: 258 gives six zero bytes,
// then 1 and 2.
std::string SeqBytes(std::uint64_t seq) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[7 - static_cast<std::size_t>(i)] = static_cast<char>((seq >> (8 * i)) & 0xFF);
  return s;
}

}  // namespace

// Reads until `n` unread bytes follow `pos_`; surplus bytes stay for the next record. The buffer
// may move, so views into `buf_` must not be kept across this call.
Task<Result<void>> RecordLayer::FillAtLeast(std::size_t n) {
  // Consumed bytes are cut off only once all are used or 32 KiB have piled up, so that small
  // records do not each shift the buffer.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= 32 * 1024)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  std::array<std::byte, 16 * 1024> chunk;
  while (buf_.size() - pos_ < n) {
    auto got = co_await inner_.Read(chunk);
    if (!got) co_return Fail(got.error());
    buf_.append(reinterpret_cast<const char*>(chunk.data()), *got);
  }
  co_return Result<void>{};
}

// Opens one fragment without advancing the sequence number. Callers advance it after a success,
// which lets `Read` try the same record twice.
bool RecordLayer::Open(Direction& d, std::uint8_t type, std::string_view header, std::string_view body,
                       std::string& out) {
  Aead& aead = *d.aead;
  if (d.tls13) return aead.Open(aead.Nonce(d.seq), header, body, out);
  std::string_view sealed = body;
  std::string explicit_part;
  if (aead.suite().explicit_nonce) {
    if (sealed.size() < 8) return false;
    explicit_part.assign(sealed.substr(0, 8));
    sealed.remove_prefix(8);
  }
  // Keeps the subtraction below from wrapping around.
  if (sealed.size() < Aead::kTagLen) return false;
  wire::Writer aad;
  // TLS 1.2 authenticates the plaintext length, not the length in the header: a 100-byte body with
  // an explicit nonce counts as 92 minus the tag.
  aad.Raw(SeqBytes(d.seq)).U8(type).U16(0x0303).U16(static_cast<std::uint16_t>(sealed.size() - Aead::kTagLen));
  return aead.Open(aead.Nonce(d.seq, explicit_part), aad.Out(), sealed, out);
}

std::function<bool(std::string_view raw)> RecordLayer::TakeReadOpener() {
  if (read_ == nullptr) return {};
  // A std::function must be copyable, so the direction moves into a shared pointer; all copies
  // then advance one sequence number.
  std::shared_ptr<Direction> d(std::move(read_));
  return [d](std::string_view raw) {
    if (raw.size() < kRecordHeader) return false;
    std::string plain;
    if (!Open(*d, static_cast<std::uint8_t>(raw[0]), raw.substr(0, kRecordHeader), raw.substr(kRecordHeader), plain))
      return false;
    // A record that does not open leaves the count alone, so foreign records may be tried in
    // between.
    ++d->seq;
    return true;
  };
}

Task<Result<Record>> RecordLayer::Read() {
  if (auto r = co_await FillAtLeast(kRecordHeader); !r) co_return Fail(r.error());
  wire::Reader h(std::string_view(buf_).substr(pos_, kRecordHeader));
  const std::uint8_t type = h.U8();
  h.U16();
  const std::size_t len = h.U16();
  // Checked before the body is awaited, so a length field cannot make the buffer wait for more
  // than 18432 bytes of fragment.
  if (len > kMaxCiphertext) co_return Fail(Error("tls: oversized record received"));
  if (auto r = co_await FillAtLeast(kRecordHeader + len); !r) co_return Fail(r.error());
  // `header` and `body` point into this copy, not into `buf_`, and it is also what `LastRaw`
  // returns.
  last_raw_.assign(buf_, pos_, kRecordHeader + len);
  const std::string_view header = std::string_view(last_raw_).substr(0, kRecordHeader);
  const std::string_view body = std::string_view(last_raw_).substr(kRecordHeader);
  pos_ += kRecordHeader + len;

  Record rec;
  rec.type = type;
  // A change_cipher_spec record stays plain in TLS 1.3.
  if (read_ == nullptr || (read_->tls13 && type == kChangeCipherSpec)) {
    if (len > kMaxPlaintext) co_return Fail(Error("tls: oversized record received"));
    rec.payload.assign(body);
    co_return rec;
  }
  auto open = [&](std::string_view sealed_body) { return Open(*read_, type, header, sealed_body, rec.payload); };
  // Once TLS 1.3 keys are set, the outer type is application data whatever the record holds; the
  // real type is inside.
  if (read_->tls13 && type != kApplicationData) co_return Fail(Error("tls: unexpected plaintext record"));
  bool opened = false;
  if (!first_mask_.empty()) {
    std::string masked(body);
    for (std::size_t i = 0; i < first_mask_.size() && i < masked.size(); ++i) masked[i] ^= first_mask_[i];
    // Cleared whatever the outcome, so only the first protected record is tried with the mask.
    first_mask_.clear();
    opened = open(masked);
    mask_matched_ = opened;
  }
  if (!opened && !open(body)) co_return Fail(Error("tls: bad record MAC"));
  ++read_->seq;
  if (read_->tls13) {
    // The inner type is the last non-zero byte; zeros after it are padding.
    std::size_t end = rec.payload.size();
    while (end > 0 && rec.payload[end - 1] == '\0') --end;
    // For "hi", 22, 0, 0 the scan stops at 3: the type is 22 and the payload shrinks to "hi".
    // Nothing but zeros leaves no type to read.
    if (end == 0) co_return Fail(Error("tls: record without content type"));
    rec.type = static_cast<std::uint8_t>(rec.payload[end - 1]);
    rec.payload.resize(end - 1);
  }
  if (rec.payload.size() > kMaxPlaintext) co_return Fail(Error("tls: oversized record received"));
  co_return rec;
}

// Returns one framed record and advances the write sequence, so every result has to be sent, in
// call order. `pad` counts only under TLS 1.3.
std::string RecordLayer::Seal(std::uint8_t type, std::string_view plain, std::size_t pad) {
  wire::Writer w;
  if (write_ == nullptr) {
    w.U8(type).U16(plain_version_).Vec(2, plain);
    return w.Take();
  }
  Aead& aead = *write_->aead;
  if (write_->tls13) {
    std::string inner(plain);
    inner.push_back(static_cast<char>(type));
    inner.append(pad, '\0');
    // The header is authenticated along with the content, so it must already state the sealed
    // length: data, type byte, padding and tag.
    w.U8(kApplicationData).U16(0x0303).U16(static_cast<std::uint16_t>(inner.size() + Aead::kTagLen));
    std::string header = w.Out();
    w.Raw(aead.Seal(aead.Nonce(write_->seq), header, inner));
  } else {
    const std::string seq = SeqBytes(write_->seq);
    // The sequence number doubles as the explicit nonce, which never repeats under one key.
    const std::string explicit_part = aead.suite().explicit_nonce ? seq : std::string();
    wire::Writer aad;
    aad.Raw(seq).U8(type).U16(0x0303).U16(static_cast<std::uint16_t>(plain.size()));
    w.U8(type).U16(0x0303).U16(static_cast<std::uint16_t>(explicit_part.size() + plain.size() + Aead::kTagLen));
    w.Raw(explicit_part);
    w.Raw(aead.Seal(aead.Nonce(write_->seq, explicit_part), aad.Out(), plain));
  }
  ++write_->seq;
  return w.Take();
}

Task<Result<void>> RecordLayer::SendQueue() {
  while (!queue_.empty()) {
    in_flight_.clear();
    // The swap leaves `queue_` free for `Queue` to append to while the write is suspended; the
    // loop then sends what was added.
    in_flight_.swap(queue_);
    auto w = co_await inner_.Write(std::as_bytes(std::span(in_flight_.data(), in_flight_.size())));
    if (!w) {
      // Records after the gap could not be opened by the peer.
      queue_.clear();
      co_return Fail(w.error());
    }
  }
  // An idle connection keeps no bulk-sized buffers.
  if (in_flight_.capacity() > kMaxPlaintext) std::string().swap(in_flight_);
  if (queue_.capacity() > kMaxPlaintext) std::string().swap(queue_);
  co_return Result<void>{};
}

Task<Result<void>> RecordLayer::Write(std::uint8_t type, std::string_view data) {
  co_await write_mu_.Acquire();
  Result<void> result;
  // Handshake flights go out in one write; application data in chunks of
  // a few records so that large writes do not build one huge buffer.
  std::size_t i = 0;
  if (type == kHandshake) last_handshake_.clear();
  std::string out;
  // Runs at least once, so empty data still gives one empty record.
  do {
    const std::size_t n = std::min(write_limit_, data.size() - i);
    out += Seal(type, data.substr(i, n));
    i += n;
    // At the default limit four full records pass 64 KiB with their overhead, so bulk data goes
    // out four records at a time.
    if (out.size() >= 64 * 1024 || i >= data.size()) {
      if (type == kHandshake) last_handshake_ = out;
      queue_ += out;
      out.clear();
      if (auto w = co_await SendQueue(); !w) {
        result = Fail(w.error());
        break;
      }
    }
  } while (i < data.size());
  write_mu_.Release();
  co_return result;
}

Task<Result<void>> RecordLayer::WriteShaped(std::uint8_t type, std::string_view data, std::vector<std::size_t> sizes) {
  if (write_ == nullptr || !write_->tls13) co_return co_await Write(type, data);
  std::string out;
  std::size_t i = 0;
  co_await write_mu_.Acquire();
  for (std::size_t size : sizes) {
    // A fragment is the inner plaintext, its type byte and the tag.
    if (size < 1 + Aead::kTagLen + 1 || size > kMaxPlaintext + 1 + Aead::kTagLen) continue;
    const std::size_t room = size - 1 - Aead::kTagLen;
    const std::size_t n = std::min(room, data.size() - i);
    if (n == 0) break;  // an all-padding record would be a protocol fault
    // With room for 80 bytes and 30 left, 30 data bytes and 50 zeros are sealed, which makes the
    // fragment exactly `size` long.
    out += Seal(type, data.substr(i, n), room - n);
    i += n;
  }
  while (i < data.size()) {
    const std::size_t n = std::min(write_limit_, data.size() - i);
    out += Seal(type, data.substr(i, n));
    i += n;
  }
  if (type == kHandshake) last_handshake_ = out;
  queue_ += out;
  auto w = co_await SendQueue();
  write_mu_.Release();
  co_return w;
}

Task<Result<void>> RecordLayer::WriteRaw(std::string_view bytes) {
  co_await write_mu_.Acquire();
  queue_ += bytes;
  auto w = co_await SendQueue();
  write_mu_.Release();
  co_return w;
}

// Has no suspension point, so its records join the queue in sequence order even while another
// write is waiting on the stream.
void RecordLayer::Queue(std::uint8_t type, std::string_view data) {
  std::size_t i = 0;
  do {
    const std::size_t n = std::min(write_limit_, data.size() - i);
    queue_ += Seal(type, data.substr(i, n));
    i += n;
  } while (i < data.size());
}

Task<Result<void>> RecordLayer::Flush() {
  co_await write_mu_.Acquire();
  auto w = co_await SendQueue();
  write_mu_.Release();
  co_return w;
}

// Key and IV both derive from the one secret, and the fresh direction starts at sequence 0, as TLS
// 1.3 requires after a key change.
void RecordLayer::SetReadSecret13(const Suite& suite, std::string_view secret) {
  read_ = std::make_unique<Direction>();
  read_->tls13 = true;
  read_->aead = std::make_unique<Aead>(suite, ExpandLabel(suite.md(), secret, "key", "", suite.key_len),
                                       ExpandLabel(suite.md(), secret, "iv", "", suite.iv_len));
}

void RecordLayer::SetWriteSecret13(const Suite& suite, std::string_view secret) {
  write_ = std::make_unique<Direction>();
  write_->tls13 = true;
  write_->aead = std::make_unique<Aead>(suite, ExpandLabel(suite.md(), secret, "key", "", suite.key_len),
                                        ExpandLabel(suite.md(), secret, "iv", "", suite.iv_len));
}

// `tls13` stays false, which selects the TLS 1.2 nonce and additional data in `Open`.
void RecordLayer::SetReadKeys12(const Suite& suite, std::string_view key, std::string_view iv) {
  read_ = std::make_unique<Direction>();
  read_->aead = std::make_unique<Aead>(suite, key, iv);
}

void RecordLayer::SetWriteKeys12(const Suite& suite, std::string_view key, std::string_view iv) {
  write_ = std::make_unique<Direction>();
  write_->aead = std::make_unique<Aead>(suite, key, iv);
}

}  // namespace zentra::component::tls::core
