#pragma once
// Enumerated configuration values with their texts. Held here until the
// shared enumerations (constant/, log/) are available to this package.

#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/structure/structure.h"

namespace zentra::config {

enum class LogLevel { Debug = 0, Info = 1, Warning = 2, Error = 3, Silent = 4 };
enum class TunnelMode { Global = 0, Rule = 1, Direct = 2 };
enum class FindProcessMode { Strict = 0, Always = 1, Off = 2 };
enum class TUNStack { GVisor = 0, System = 1, Mixed = 2 };
enum class DNSMode { Normal = 0, FakeIP = 1, RedirHost = 2, Hosts = 3 };
enum class FilterMode { Blacklist = 0, Whitelist = 1 };

std::string ToString(LogLevel v);
std::string ToString(TunnelMode v);
std::string ToString(FindProcessMode v);
std::string ToString(TUNStack v);
std::string ToString(DNSMode v);
std::string ToString(FilterMode v);

Result<LogLevel> ParseLogLevel(std::string_view s);
Result<TunnelMode> ParseTunnelMode(std::string_view s);
Result<FindProcessMode> ParseFindProcessMode(std::string_view s);
Result<TUNStack> ParseTUNStack(std::string_view s);
Result<DNSMode> ParseDNSMode(std::string_view s);
Result<FilterMode> ParseFilterMode(std::string_view s);

}  // namespace zentra::config

namespace zentra::common::structure {

#define ZENTRA_CONFIG_ENUM_CODEC(T, NAME)                                                 \
  template <>                                                                            \
  struct TextCodec<config::T> {                                                          \
    static constexpr std::string_view kName = NAME;                                      \
    static constexpr bool kInteger = true;                                               \
    static Result<config::T> Parse(std::string_view s) { return config::Parse##T(s); }   \
    static std::string Format(config::T v) { return config::ToString(v); }               \
  };
ZENTRA_CONFIG_ENUM_CODEC(LogLevel, "log.LogLevel")
ZENTRA_CONFIG_ENUM_CODEC(TunnelMode, "constant.TunnelMode")
ZENTRA_CONFIG_ENUM_CODEC(FindProcessMode, "constant.FindProcessMode")
ZENTRA_CONFIG_ENUM_CODEC(TUNStack, "constant.TUNStack")
ZENTRA_CONFIG_ENUM_CODEC(DNSMode, "constant.DNSMode")
ZENTRA_CONFIG_ENUM_CODEC(FilterMode, "constant.FilterMode")
#undef ZENTRA_CONFIG_ENUM_CODEC

}  // namespace zentra::common::structure
