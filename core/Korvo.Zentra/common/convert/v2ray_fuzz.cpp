// A subscription body of share links (plain or base64-wrapped) turned into
// proxy entries, and the profile unwrapping that runs before it.
#include "common/convert/convert.h"
#include "common/convert/v2ray.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)zentra::common::convert::ConvertsV2Ray(body);
  (void)zentra::common::convert::DecryptConfig(body);
  return 0;
}
