#pragma once
// Reading and writing TLS's wire structures: big-endian integers and vectors
// with 1-, 2- or 3-byte length prefixes. The reader checks every length
// against what remains; a short read leaves it failed.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zentra::component::tls::core::wire {

/// Appends to a byte string; `Open`/`Close` wrap a length-prefixed vector.
class Writer {
 public:
  std::string& Out() { return out_; }
  std::string Take() { return std::move(out_); }
  std::size_t Size() const { return out_.size(); }
  Writer& U8(std::uint8_t v) {
    out_.push_back(static_cast<char>(v));
    return *this;
  }
  Writer& U16(std::uint16_t v) { return U8(static_cast<std::uint8_t>(v >> 8)).U8(static_cast<std::uint8_t>(v)); }
  Writer& U24(std::uint32_t v) { return U8(static_cast<std::uint8_t>(v >> 16)).U16(static_cast<std::uint16_t>(v)); }
  Writer& U32(std::uint32_t v) { return U16(static_cast<std::uint16_t>(v >> 16)).U16(static_cast<std::uint16_t>(v)); }
  Writer& Raw(std::string_view b) {
    out_.append(b);
    return *this;
  }
  /// Starts a vector with a `len_bytes`-byte length; returns its mark.
  std::size_t Open(int len_bytes) {
    const std::size_t mark = out_.size();
    out_.append(static_cast<std::size_t>(len_bytes), '\0');
    return mark | (static_cast<std::size_t>(len_bytes) << 56);
  }
  /// Fills in the length of the vector opened at `mark`.
  void Close(std::size_t mark) {
    const int len_bytes = static_cast<int>(mark >> 56);
    const std::size_t at = mark & ((std::size_t{1} << 56) - 1);
    const std::size_t n = out_.size() - at - static_cast<std::size_t>(len_bytes);
    for (int i = 0; i < len_bytes; ++i)
      out_[at + static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * (len_bytes - 1 - i))) & 0xFF);
  }
  /// A vector holding `b`.
  Writer& Vec(int len_bytes, std::string_view b) {
    const auto m = Open(len_bytes);
    Raw(b);
    Close(m);
    return *this;
  }

 private:
  std::string out_;
};

/// A bounded reader; after any short read `Ok()` is false and every later
/// read gives zeros and empty views.
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::string_view data) : data_(data) {}
  bool Ok() const { return ok_; }
  bool Empty() const { return pos_ >= data_.size(); }
  std::size_t Remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  std::string_view Rest() const { return ok_ ? data_.substr(pos_) : std::string_view(); }
  std::uint32_t Uint(int n) {
    if (!Need(static_cast<std::size_t>(n))) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(data_[pos_++]);
    return v;
  }
  std::uint8_t U8() { return static_cast<std::uint8_t>(Uint(1)); }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Uint(2)); }
  std::uint32_t U24() { return Uint(3); }
  std::string_view Bytes(std::size_t n) {
    if (!Need(n)) return {};
    auto v = data_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  /// The body of a vector with a `len_bytes`-byte length.
  std::string_view VecBytes(int len_bytes) { return Bytes(Uint(len_bytes)); }
  Reader Vec(int len_bytes) {
    const std::size_t n = Uint(len_bytes);
    Reader r(Bytes(n));
    r.ok_ = ok_;
    return r;
  }

 private:
  bool Need(std::size_t n) {
    if (!ok_ || data_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::string_view data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace zentra::component::tls::core::wire
