#pragma once
// Test helpers for the command codecs: a command's bytes, and a reader run
// over bytes in memory.

#include <string>
#include <string_view>

#include "testing/bytes.h"
#include "testing/io_loop.h"
#include "transport/tuic/common/wire.h"

namespace zentra::transport::tuic::testing {

inline std::vector<std::byte> Hex(std::string_view h) { return zentra::testing::HexBytes(h); }

template <class T>
Bytes Wire(const T& command) {
  Bytes out;
  command.WriteTo(out);
  return out;
}

/// Runs `read` over `data`; what it left unread goes to `rest`.
template <class F>
auto Parse(const Bytes& data, F read, std::size_t* rest = nullptr) {
  zentra::testing::IoLoop loop;
  BytesReader r(data);
  auto out = loop.Run(read(r));
  if (rest) *rest = r.Rest().size();
  return out;
}

}  // namespace zentra::transport::tuic::testing
