#pragma once

#include <cstdint>
#include <string_view>

namespace zentra::constant::sniffer {

/// The kind of a traffic sniffer.
enum class Type : std::int64_t { TLS, HTTP, QUIC };

inline std::string_view String(Type t) {
  switch (t) {
    case Type::TLS: return "TLS";
    case Type::HTTP: return "HTTP";
    case Type::QUIC: return "QUIC";
  }
  return "Unknown";
}

}  // namespace zentra::constant::sniffer
