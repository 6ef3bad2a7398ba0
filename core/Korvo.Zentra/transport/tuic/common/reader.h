#pragma once
// The byte sources the TUIC command readers take: a stream (commands at the
// start of a QUIC stream, read exactly, with the relayed bytes left behind)
// or one datagram held in memory.

#include <cstring>
#include <span>

#include "common/net/contract/conn.h"
#include "common/net/read_full.h"

namespace zentra::transport::tuic {

namespace net = common::net;
using net::Task;

class Reader {
 public:
  virtual ~Reader() = default;
  /// Fills all of `into`; an early end of the input is an error.
  virtual Task<Result<void>> ReadFull(std::span<std::byte> into) = 0;
};

class ConnReader final : public Reader {
 public:
  explicit ConnReader(net::Conn& c) : c_(c) {}
  Task<Result<void>> ReadFull(std::span<std::byte> into) override { return net::ReadFull(c_, into); }

 private:
  net::Conn& c_;
};

/// Reads a datagram; `Rest` is what the command left unread.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::span<const std::byte> data) : data_(data) {}
  Task<Result<void>> ReadFull(std::span<std::byte> into) override {
    if (into.size() > data_.size()) {
      const bool none = data_.empty();
      data_ = {};
      co_return Fail(none ? net::ErrEof : net::ErrUnexpectedEOF);
    }
    if (!into.empty()) std::memcpy(into.data(), data_.data(), into.size());
    data_ = data_.subspan(into.size());
    co_return Result<void>{};
  }
  std::span<const std::byte> Rest() const { return data_; }

 private:
  std::span<const std::byte> data_;
};

}  // namespace zentra::transport::tuic
