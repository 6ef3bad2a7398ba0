// Rule-set files in each format for each behaviour; the first byte picks
// them. For the binary form the rest is its decompressed content, packed here
// so that the fuzzer works on the format rather than on zstd, unless the top
// bit asks for the bytes to go to the decompressor as they are.
#include <zstd.h>

#include "rules/parser.h"
#include "rules/provider/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zentra::rules::provider;
  using zentra::constant::provider::RuleBehavior;
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto behavior = static_cast<RuleBehavior>((pick & 0x7f) % 3);
  const auto format = static_cast<RuleFormat>(((pick & 0x7f) / 3) % 3);
  std::string packed;
  if (format == RuleFormat::VktRule && (pick & 0x80) == 0) {
    packed.resize(ZSTD_compressBound(body.size()));
    const std::size_t n = ZSTD_compress(packed.data(), packed.size(), body.data(), body.size(), 1);
    if (ZSTD_isError(n)) return 0;
    packed.resize(n);
    body = packed;
  }
  auto parsed = RulesParse(body, NewStrategy(behavior, zentra::rules::ParseRule), format);
  if (parsed) (void)(*parsed)->Count();
  return 0;
}
