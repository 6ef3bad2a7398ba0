#pragma once

// Turns the chunks of bytes of the engine link's socket into lists of byte
// values, ahead of the UTF-8 decoding and line splitting of its messages.

#include <QByteArrayView>

#include <functional>
#include <memory>
#include <vector>

namespace app::common {

/// Where converted chunks go: each chunk as a new list, then one close.
struct ByteListSink {
  std::function<void(std::vector<int>)> add;
  std::function<void()> close;
};

class Uint8ListToListIntConverter {
 public:
  /// The byte values of one chunk, 0 to 255 each.
  std::vector<int> convert(QByteArrayView chunk) const;

  /// The input side of a conversion into `out`: every chunk added is passed on
  /// converted; closing it closes `out` once, and chunks after that are dropped.
  class Input {
   public:
    void add(QByteArrayView chunk);
    void close();

   private:
    friend class Uint8ListToListIntConverter;
    explicit Input(ByteListSink out) : out_(std::move(out)) {}
    ByteListSink out_;
    bool closed_ = false;
  };
  Input startChunkedConversion(ByteListSink out) const { return Input(std::move(out)); }
};

/// The process-wide converter.
const Uint8ListToListIntConverter& uint8ListToListIntConverter();

}  // namespace app::common
