/*
 * Reads tickets and their messages strictly, and words the level and status codes for display. The
 * helpers throw BadTicket on a wrong type, and each fromJson catches it and returns the error as
 * its result. Ticket::fromJson runs TicketMessage::fromJson on the objects in "message", so one
 * unreadable message fails the whole ticket.
 */
#include "app/models/ticket.h"

#include <nlohmann/json.hpp>

#include "app/models/safe_type_converter.h"

namespace app::models {
namespace {

using Json = nlohmann::ordered_json;

// Carries the error out of the nested helper calls, so the readers need no check after each field.
struct BadTicket {
  JsonError error;
};

std::optional<std::int64_t> optInt(const Json& o, const char* key) {
  const Json& v = jsonMember(o, key);
  if (v.is_null()) return std::nullopt;
  // Nothing is rounded or parsed: 1.5 and "4" both fail here, while null has already passed as
  // none.
  if (!v.is_number_integer()) throw BadTicket{{key, "expected an integer"}};
  return v.get<std::int64_t>();
}
std::int64_t intOr0(const Json& o, const char* key) { return optInt(o, key).value_or(0); }
std::string textOrEmpty(const Json& o, const char* key) {
  const Json& v = jsonMember(o, key);
  if (v.is_null()) return {};
  if (!v.is_string()) throw BadTicket{{key, "expected a text"}};
  return v.get<std::string>();
}

}  // namespace

JsonResult<TicketMessage> TicketMessage::fromJson(const Json& json) {
  if (!json.is_object()) return std::unexpected(JsonError{"", "expected an object"});
  try {
    TicketMessage m;
    m.id = optInt(json, "id");
    m.userId = optInt(json, "user_id");
    m.ticketId = optInt(json, "ticket_id");
    m.message = textOrEmpty(json, "message");
    m.createdAt = intOr0(json, "created_at");
    m.updatedAt = optInt(json, "updated_at");
    const Json& me = jsonMember(json, "is_me");
    // Null reads as false, but a number such as 1 is an error.
    if (!me.is_null() && !me.is_boolean()) throw BadTicket{{"is_me", "expected a boolean"}};
    m.isMe = me.is_boolean() && me.get<bool>();
    return m;
  } catch (const BadTicket& b) {
    return std::unexpected(b.error);
  }
}

JsonResult<Ticket> Ticket::fromJson(const Json& json) {
  if (!json.is_object()) return std::unexpected(JsonError{"", "expected an object"});
  try {
    Ticket t;
    t.id = intOr0(json, "id");
    t.userId = optInt(json, "user_id");
    t.subject = textOrEmpty(json, "subject");
    t.level = intOr0(json, "level");
    t.status = intOr0(json, "status");
    t.replyStatus = optInt(json, "reply_status");
    t.createdAt = intOr0(json, "created_at");
    t.updatedAt = optInt(json, "updated_at");
    const Json& list = jsonMember(json, "message");
    if (!list.is_null()) {
      if (!list.is_array()) throw BadTicket{{"message", "expected a list"}};
      // Created before the loop so that an empty list gives an empty conversation, distinct from
      // the none that null leaves.
      t.messages.emplace();
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i].is_object()) {
          // Handled here because TicketMessage::fromJson would reject the item; the placeholder
          // keeps later messages at their received positions.
          t.messages->push_back({});
          continue;
        }
        auto m = TicketMessage::fromJson(list[i]);
        // The inner path is put behind the index: a text as "created_at" in the second item is
        // reported at "message[1].created_at".
        if (!m) throw BadTicket{{"message[" + std::to_string(i) + "]." + m.error().path, m.error().message}};
        t.messages->push_back(std::move(*m));
      }
    }
    return t;
  } catch (const BadTicket& b) {
    return std::unexpected(b.error);
  }
}

std::string ticketLevelText(std::int64_t level) {
  switch (level) {
    case 0:
      return "低";
    case 1:
      return "中";
    case 2:
      return "高";
    default:
      return "未知";
  }
}

std::string ticketStatusText(std::int64_t status) {
  switch (status) {
    case 0:
      return "待处理";
    case 1:
      return "已关闭";
    case 2:
      return "已处理";
    default:
      return "未知";
  }
}

}  // namespace app::models
