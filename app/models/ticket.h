#pragma once

// The panel's support tickets ("/user/ticket/fetch") with their conversation.
// Strict readers: a value of another type than its member's fails the read.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/json_error.h"

namespace app::models {

struct TicketMessage {
  std::optional<std::int64_t> id;
  std::optional<std::int64_t> userId;
  std::optional<std::int64_t> ticketId;
  std::string message;
  std::int64_t createdAt = 0;  // Unix seconds
  std::optional<std::int64_t> updatedAt;
  bool isMe = false;  // the user's own message, not the staff's

  static JsonResult<TicketMessage> fromJson(const nlohmann::ordered_json& json);
  bool operator==(const TicketMessage&) const = default;
};

struct Ticket {
  std::int64_t id = 0;
  std::optional<std::int64_t> userId;
  std::string subject;
  std::int64_t level = 0;   // 0 low, 1 medium, 2 high
  std::int64_t status = 0;  // 0 open, 1 closed, 2 handled
  std::optional<std::int64_t> replyStatus;
  std::int64_t createdAt = 0;  // Unix seconds
  std::optional<std::int64_t> updatedAt;
  /// The conversation in the order received; none when the reply has no list.
  /// An item that is no object is an empty message.
  std::optional<std::vector<TicketMessage>> messages;

  static JsonResult<Ticket> fromJson(const nlohmann::ordered_json& json);
  bool operator==(const Ticket&) const = default;
};

/// "低", "中", "高", else "未知".
std::string ticketLevelText(std::int64_t level);
/// "待处理", "已关闭", "已处理", else "未知".
std::string ticketStatusText(std::int64_t status);

}  // namespace app::models
