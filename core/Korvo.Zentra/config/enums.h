/*
 * Ties the enumerations to the structure package by specialising its TextCodec, so that decoding
 * and encoding a field of such a type goes through Parse and Format. The log level and the two
 * tunnel enumerations call the functions of their own packages. The three from the constant
 * package share one template built on UnmarshalText and MarshalText. A failed Parse hands back an
 * error and no value.
 */
#pragma once
// Text codecs of the enumerations that the configuration document holds, over
// the shared enumerations of the log, the tunnel and constant packages.

#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/structure/structure.h"
#include "constant/enums.h"
#include "log/log.h"
#include "tunnel/mode/mode.h"

namespace zentra::config {

using log::LogLevel;
using tunnel::mode::FindProcessMode;
using tunnel::mode::TunnelMode;
using constant::DNSMode;
using constant::FilterMode;
using constant::TUNStack;

}  // namespace zentra::config

namespace zentra::common::structure {

namespace detail {
// The codec of an enumeration read with `UnmarshalText` and written with `MarshalText`.
template <class T, const char* Name>
struct MarshalledEnumCodec {
  static constexpr std::string_view kName = Name;
  static constexpr bool kInteger = true;
  static Result<T> Parse(std::string_view s) {
    // UnmarshalText writes into its argument, so a local is filled first and returned only if the
    // call succeeds.
    T v{};
    if (auto r = constant::UnmarshalText(v, s); !r) return Fail(r.error());
    return v;
  }
  static std::string Format(T v) { return constant::MarshalText(v); }
};
// The names are arrays with static storage because a string literal can't be a template argument.
inline constexpr char kDNSModeName[] = "constant.DNSMode";
inline constexpr char kFilterModeName[] = "constant.FilterMode";
inline constexpr char kTUNStackName[] = "constant.TUNStack";
}  // namespace detail

// The full specialisation must be visible before the codec is first used for this type, so code
// that handles such fields has to include this header.
template <>
struct TextCodec<log::LogLevel> {
  static constexpr std::string_view kName = "log.LogLevel";
  static constexpr bool kInteger = true;
  static Result<log::LogLevel> Parse(std::string_view s) { return log::ParseLevel(s); }
  static std::string Format(log::LogLevel v) { return std::string(log::String(v)); }
};

template <>
struct TextCodec<tunnel::TunnelMode> {
  static constexpr std::string_view kName = "constant.TunnelMode";
  static constexpr bool kInteger = true;
  static Result<tunnel::TunnelMode> Parse(std::string_view s) { return tunnel::mode::ParseTunnelMode(s); }
  static std::string Format(tunnel::TunnelMode v) { return std::string(tunnel::mode::String(v)); }
};

template <>
struct TextCodec<tunnel::FindProcessMode> {
  static constexpr std::string_view kName = "constant.FindProcessMode";
  static constexpr bool kInteger = true;
  static Result<tunnel::FindProcessMode> Parse(std::string_view s) { return tunnel::mode::ParseFindProcessMode(s); }
  static std::string Format(tunnel::FindProcessMode v) { return std::string(tunnel::mode::String(v)); }
};

// The base supplies every member, so a further enumeration with the same two functions needs only
// a name array and a line like this.
template <>
struct TextCodec<constant::DNSMode> : detail::MarshalledEnumCodec<constant::DNSMode, detail::kDNSModeName> {};
template <>
struct TextCodec<constant::FilterMode> : detail::MarshalledEnumCodec<constant::FilterMode, detail::kFilterModeName> {};
template <>
struct TextCodec<constant::TUNStack> : detail::MarshalledEnumCodec<constant::TUNStack, detail::kTUNStackName> {};

}  // namespace zentra::common::structure
