// DNS messages from the wire: a message that unpacks packs again.
#include "dns/msg/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace msg = zentra::dns::msg;
  auto m = msg::Unpack(std::span<const std::uint8_t>(data, size));
  if (m) {
    (void)msg::Pack(*m);
    (void)msg::PackTruncated(*m, 512);
  }
  return 0;
}
