/*
 * Reads big-endian fields from a view by advancing one position, which moves only after the length
 * check passes, so a failed read consumes nothing.
 */
#include "common/bytes/reader.h"

namespace zentra::common::bytes {

const Error& ErrUnexpectedEOF() {
  static const Error e("unexpected EOF");
  return e;
}

Result<std::uint8_t> Reader::U8() {
  if (Remaining() < 1) return Fail(ErrUnexpectedEOF());
  return data_[pos_++];
}

Result<std::uint64_t> Reader::U64BE() {
  if (Remaining() < 8) return Fail(ErrUnexpectedEOF());
  std::uint64_t v = 0;
  // Each round shifts the earlier bytes up, so 01 02 gives 0x0102 after two rounds.
  for (int i = 0; i < 8; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += 8;
  return v;
}

Result<std::int64_t> Reader::I64BE() {
  auto v = U64BE();
  if (!v) return Fail(v.error());
  // Reinterprets the same 64 bits as two's complement: eight FF bytes give -1.
  return static_cast<std::int64_t>(*v);
}

Result<std::span<const std::uint8_t>> Reader::Bytes(std::size_t n) {
  if (Remaining() < n) return Fail(ErrUnexpectedEOF());
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<void> Reader::Skip(std::size_t n) {
  if (Remaining() < n) return Fail(ErrUnexpectedEOF());
  pos_ += n;
  return {};
}

}  // namespace zentra::common::bytes
