#pragma once
// A bounded reader over bytes held in memory, for binary formats that come
// from outside: every read checks what remains first, and a count read from
// the data can be checked against the remaining bytes before anything is
// allocated for it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace zentra::common::bytes {

/// The data ended inside a field.
const Error& ErrUnexpectedEOF();

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  explicit Reader(std::string_view data)
      : data_(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()) {}

  std::size_t Remaining() const { return data_.size() - pos_; }

  Result<std::uint8_t> U8();
  Result<std::uint64_t> U64BE();
  Result<std::int64_t> I64BE();
  /// The next `n` bytes (a view into the data).
  Result<std::span<const std::uint8_t>> Bytes(std::size_t n);
  Result<void> Skip(std::size_t n);

  /// Whether `count` elements of `size` bytes each fit in what remains and
  /// `count` is at most `cap`.
  bool Fits(std::int64_t count, std::size_t size, std::int64_t cap) const {
    return count >= 0 && count <= cap && static_cast<std::uint64_t>(count) <= Remaining() / size;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

/// Appends `v` as 8 big-endian bytes.
inline void AppendU64BE(std::string& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (i * 8)) & 0xFF));
}

}  // namespace zentra::common::bytes
