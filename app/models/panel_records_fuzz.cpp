// The app's reading of panel replies: the bounded JSON parse, then the
// account, subscription and plan readers over whatever it accepts. Nothing
// may crash, recurse without bound or throw out of a reader.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/common/base/bounded_json.h"
#include "app/models/plan.h"
#include "app/models/subscribe_info.h"
#include "app/models/user_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const nlohmann::ordered_json body = app::common::parseOrderedJson(text, &error);
  if (body.is_discarded()) {
    if (error.empty()) __builtin_trap();  // a refusal always says why
    return 0;
  }
  // What the app does with an accepted reply: read it, copy it, write it.
  (void)app::models::UserInfoResponse::fromJson(body);
  (void)app::models::SubscribeResponse::fromJson(body).data.toJson().dump();
  (void)app::models::PlanResponse::fromJson(body);
  (void)nlohmann::ordered_json(body).dump();
  (void)app::common::parseJson(text);
  return 0;
}
