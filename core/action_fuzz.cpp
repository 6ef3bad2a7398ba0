// The action-line decoder: every line the app (or whatever holds the socket)
// sends. A decoded action's data is written back as a reply would be.
#include "core/action.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto a = core::DecodeAction(std::string_view(reinterpret_cast<const char*>(data), size));
  if (a) (void)core::ActionResult{a->id, a->method, a->data(), 0}.Line();
  return 0;
}
