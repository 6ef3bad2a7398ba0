// One rule line as a configuration gives it ("TYPE,payload,target,params"),
// logic rules nested as deep as the input likes.
#include "rules/common/base.h"
#include "rules/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto p = zentra::rules::common::ParseRulePayload(line, true);
  auto rule = zentra::rules::ParseRule(p.type, p.payload, p.target, p.params, nullptr);
  if (rule) (void)(*rule)->Payload();
  return 0;
}
