#pragma once

// The account's invite codes and their figures ("/user/invite/fetch").

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "app/models/json_error.h"

namespace app::models {

struct InviteCode {
  std::string code;
  std::int64_t createdAt = 0;  // Unix seconds

  /// Never fails: "code" in its text form (empty when absent), "created_at"
  /// an integer, a decimal text (0 when it does not parse), true 1, else 0.
  static InviteCode fromJson(const nlohmann::ordered_json& json);
  bool operator==(const InviteCode&) const = default;
};

/// The start of the message of a value that should have been a whole decimal number.
inline constexpr const char* kFormatException = "FormatException: ";

struct InviteCodeResponse {
  std::vector<InviteCode> codes;
  std::vector<std::int64_t> stat;  // the screen reads the first four

  /// "codes" a list of objects and "stat" a list, both required. A "stat"
  /// item whose text form is no whole decimal number fails with a message
  /// that starts with `kFormatException`.
  static JsonResult<InviteCodeResponse> fromJson(const nlohmann::ordered_json& json);
  bool operator==(const InviteCodeResponse&) const = default;
};

}  // namespace app::models
