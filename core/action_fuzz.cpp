// The action-line decoder: every line the app (or whatever holds the socket)
// sends. A decoded action's data is written back as a reply would be.
#include "core/action.h"

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto a = core::DecodeAction(std::string_view(reinterpret_cast<const char*>(data), size));
  if (a) {
    const nlohmann::ordered_json reply = a->data();
    (void)core::ActionResult{a->id, a->method, reply, 0}.Line();
  }
  return 0;
}
