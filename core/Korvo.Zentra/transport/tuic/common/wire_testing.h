#pragma once
// Test helpers for the command codecs: bytes from hex, a command's bytes, and
// a reader run over bytes in memory.

#include <string>
#include <string_view>

#include "testing/io_loop.h"
#include "transport/tuic/common/wire.h"

namespace zentra::transport::tuic::testing {

/// "0503 0102" → the four bytes; blanks are ignored.
inline Bytes Hex(std::string_view hex) {
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  Bytes out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::byte>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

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
