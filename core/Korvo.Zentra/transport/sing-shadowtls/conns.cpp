/*
 * Cuts a byte stream into whole TLS records and carries both phases of a ShadowTLS connection on
 * them. During the handshake RecordViewConn passes each server record on to the TLS client,
 * hashing it or checking its tag on the way. Afterwards FramedConn wraps data in application-data
 * records, or RawConn passes bytes through. Bytes a reader took in beyond its last record have to
 * move to the next connection, or the stream loses its place.
 */
#include "transport/sing-shadowtls/conns.h"

#include <cstring>

#include "common/net/relay.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::sing_shadowtls {

namespace {

// Limit for the length field, checked before the body is collected, so a bogus length cannot make
// the buffer grow.
constexpr std::size_t kMaxRecord = 16384 + 2048;
// Leaves room for the tag, so that data and tag together stay within 16384 bytes.
constexpr std::size_t kMaxFrameData = 16384 - kTagSize;

std::span<const std::byte> AsBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Once drained, the buffer and position are reset together, so callers can take `pos < size` to
// mean that data is waiting. Six bytes read through a 4-byte view come as 4, then 2.
std::size_t Serve(std::string& buf, std::size_t& pos, std::span<std::byte> into) {
  const std::size_t n = std::min(into.size(), buf.size() - pos);
  std::memcpy(into.data(), buf.data() + pos, n);
  pos += n;
  if (pos == buf.size()) {
    buf.clear();
    pos = 0;
  }
  return n;
}

}  // namespace

Task<Result<RawRecord>> RecordReader::Next() {
  std::array<std::byte, 16 * 1024> chunk;
  for (;;) {
    if (buf_.size() >= 5) {
      // Big-endian length without the header: bytes 0x01, 0x02 mean 258, so the record is complete
      // at 263 buffered bytes.
      const std::size_t len = (static_cast<std::uint8_t>(buf_[3]) << 8) | static_cast<std::uint8_t>(buf_[4]);
      if (len > kMaxRecord) co_return Fail(Error("shadowtls: oversized record"));
      if (buf_.size() >= 5 + len) {
        RawRecord r;
        r.type = static_cast<std::uint8_t>(buf_[0]);
        r.raw = buf_.substr(0, 5 + len);
        buf_.erase(0, 5 + len);
        co_return r;
      }
    }
    auto n = co_await conn_->Read(chunk);
    if (!n) co_return Fail(n.error());
    buf_.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
}

RecordViewConn::RecordViewConn(net::Conn& inner, std::string_view password, bool v3)
    : BorrowedConn(inner), reader_(inner), password_(password), v3_(v3), all_(password) {}

Task<Result<std::size_t>> RecordViewConn::Read(std::span<std::byte> into) {
  // One record is served out before the next is read, so the hash takes in a record whole, before
  // its first byte is handed on.
  if (out_pos_ < out_.size()) co_return Serve(out_, out_pos_, into);
  auto rec = co_await reader_.Next();
  if (!rec) co_return Fail(rec.error());
  if (!v3_) {
    all_.Update(rec->raw);
    out_ = std::move(rec->raw);
    co_return Serve(out_, out_pos_, into);
  }
  // Runs until a handshake record yields a server random; the key and the running HMAC made from
  // it are what the tag checks below depend on.
  if (rec->type == 0x16 && server_random_.empty()) {
    server_random_ = ServerRandomOf(rec->Payload());
    if (!server_random_.empty()) {
      xor_key_ = XorKey(password_, server_random_);
      hmac_sr_.emplace(password_);
      hmac_sr_->Update(server_random_);
    }
  } else if (rec->type == 0x17 && hmac_sr_ && rec->raw.size() >= 5 + kTagSize) {
    // A genuine server tagged the XORed fragment; the original goes to TLS.
    std::string fragment(rec->Payload().substr(kTagSize));
    // Works on a copy, so that a record with a wrong tag leaves the running HMAC as it was.
    RunningHmac trial(*hmac_sr_);
    trial.Update(fragment);
    if (trial.Tag(kTagSize) == rec->Payload().substr(0, kTagSize)) {
      *hmac_sr_ = trial;
      XorInPlace(fragment, xor_key_);
      rec->raw = AppDataRecord(fragment);
    } else {
      // The record is still handed on unchanged; the flag is for the caller to look at once the
      // handshake is over.
      hijacked_ = true;
    }
  } else if (rec->type == 0x17) {
    hijacked_ = true;
  }
  out_ = std::move(rec->raw);
  co_return Serve(out_, out_pos_, into);
}

FramedConn::FramedConn(net::ConnPtr inner, std::string buffered, std::optional<V3Macs> macs, std::string first_prefix,
                       std::string initial_data)
    : inner_(std::move(inner)),
      reader_(*inner_, std::move(buffered)),
      macs_(std::move(macs)),
      prefix_(std::move(first_prefix)),
      in_(std::move(initial_data)) {}

Task<Result<std::size_t>> FramedConn::Read(std::span<std::byte> into) {
  for (;;) {
    if (in_pos_ < in_.size()) co_return Serve(in_, in_pos_, into);
    auto rec = co_await reader_.Next();
    if (!rec) co_return Fail(rec.error());
    if (rec->type != 0x17) {
      if (rec->type == 0x15) co_return Fail(net::ErrEof);
      continue;  // late handshake records of the relayed session
    }
    if (!macs_) {
      if (!accepted_data_ && session_opener_ && session_opener_(rec->raw)) continue;
      accepted_data_ = true;
      in_.assign(rec->Payload());
      // Going round again, not returning, means an empty record is passed over and not reported as
      // a read of zero bytes.
      continue;
    }
    std::string data;
    if (OpenFrame(macs_->recv, rec->Payload(), data)) {
      accepted_data_ = true;
      in_ = std::move(data);
      continue;
    }
    // Handshake-phase records still in flight before the first data frame.
    if (!accepted_data_ && macs_->handshake_sr) {
      RunningHmac trial(*macs_->handshake_sr);
      // The min keeps substr from throwing on a payload shorter than the tag; the size check below
      // then rejects it.
      trial.Update(rec->Payload().substr(std::min(kTagSize, rec->Payload().size())));
      if (rec->Payload().size() >= kTagSize && trial.Tag(kTagSize) == rec->Payload().substr(0, kTagSize)) {
        *macs_->handshake_sr = trial;
        continue;
      }
    }
    (void)co_await inner_->Write(AsBytes(kBadRecordMacAlert));
    (void)inner_->Close();
    co_return Fail(Error("shadowtls: bad record MAC"));
  }
}

Task<Result<std::size_t>> FramedConn::Write(std::span<const std::byte> from) {
  if (from.empty()) co_return std::size_t{0};
  std::string_view data(reinterpret_cast<const char*>(from.data()), from.size());
  std::string out;
  while (!data.empty()) {
    // Version 2's prefix shares the first record with the data and is cleared after it, so later
    // records get the full room.
    const std::size_t room = kMaxFrameData - (macs_ ? 0 : prefix_.size());
    const std::string_view piece = data.substr(0, std::min(room, data.size()));
    data.remove_prefix(piece.size());
    if (macs_) {
      out += SealFrame(macs_->send, piece);
    } else {
      out += AppDataRecord(prefix_ + std::string(piece));
      prefix_.clear();
    }
  }
  auto w = co_await inner_->Write(AsBytes(out));
  if (!w) co_return Fail(w.error());
  // Counts the caller's bytes, not the headers and tags added to them.
  co_return from.size();
}

Result<void> FramedConn::CloseWrite() {
  net::CloseWrite(*inner_);
  return {};
}

Task<Result<std::size_t>> RawConn::Read(std::span<std::byte> into) {
  if (pos_ < buffered_.size()) co_return Serve(buffered_, pos_, into);
  co_return co_await inner_->Read(into);
}

}  // namespace zentra::transport::sing_shadowtls
