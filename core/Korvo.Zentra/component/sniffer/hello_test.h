/*
 * Builds a ClientHello from the inside out: an extension is made first, wrapped into a handshake
 * message, and that message can be wrapped into a TLS record. Each step computes its length fields
 * from the finished inner bytes, so callers only choose the name, session id size and padding.
 * Multi-byte numbers are written high byte first.
 */
#pragma once
// ClientHello messages and TLS records built byte by byte for the tests.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zentra::component::sniffer::hello {

using Bytes = std::vector<std::byte>;

inline void Put8(Bytes& b, unsigned v) { b.push_back(static_cast<std::byte>(v & 0xff)); }
inline void Put16(Bytes& b, unsigned v) {
  Put8(b, v >> 8);
  Put8(b, v);
}
inline void PutText(Bytes& b, std::string_view s) {
  for (char c : s) b.push_back(static_cast<std::byte>(c));
}

inline Bytes ServerNameExtension(std::string_view name) {
  Bytes e;
  Put16(e, 0);  // type server_name
  // Three nested lengths: for "example.com" (11 bytes) the extension holds 16, the name list 14
  // and the name itself 11.
  Put16(e, static_cast<unsigned>(name.size() + 5));
  Put16(e, static_cast<unsigned>(name.size() + 3));
  Put8(e, 0);  // host_name
  Put16(e, static_cast<unsigned>(name.size()));
  PutText(e, name);
  return e;
}

/// A ClientHello handshake message (with its 4-byte header).
inline Bytes ClientHello(const Bytes& extensions, std::size_t session_id = 32, std::size_t padding = 0) {
  Bytes body;
  Put16(body, 0x0303);
  body.insert(body.end(), 32, std::byte{0x11});  // random
  Put8(body, static_cast<unsigned>(session_id));
  body.insert(body.end(), session_id, std::byte{0x22});
  Put16(body, 4);
  Put16(body, 0x1301);
  Put16(body, 0x1302);
  Put8(body, 1);
  Put8(body, 0);
  Bytes ext = extensions;
  if (padding > 0) {  // a padding extension to make the message large
    Put16(ext, 21);
    Put16(ext, static_cast<unsigned>(padding));
    ext.insert(ext.end(), padding, std::byte{0});
  }
  Put16(body, static_cast<unsigned>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  Bytes msg;
  Put8(msg, 1);
  Put8(msg, 0);
  // With the byte above fixed at zero, this 3-byte length can describe a body of at most 65535
  // bytes.
  Put16(msg, static_cast<unsigned>(body.size()));
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

inline Bytes Record(const Bytes& msg) {
  Bytes r;
  Put8(r, 22);
  Put16(r, 0x0301);
  Put16(r, static_cast<unsigned>(msg.size()));
  r.insert(r.end(), msg.begin(), msg.end());
  return r;
}

inline std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

}  // namespace zentra::component::sniffer::hello
