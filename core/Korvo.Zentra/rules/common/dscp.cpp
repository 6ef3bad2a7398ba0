#include "rules/common/dscp.h"

namespace zentra::rules::common {

Result<RulePtr> NewDSCP(const std::string& payload, const std::string& adapter) {
  // Read wide so that any bound above 63 gets the range message, not a
  // width overflow.
  auto wide = utils::NewUnsignedRanges<std::uint64_t>(payload);
  if (!wide) return Fail(Errorf("parse DSCP rule fail: {}", wide.error()));
  std::vector<utils::Range<std::uint8_t>> ranges;
  for (const auto& r : wide->Ranges()) {
    if (r.end > 63) return Fail(Error("DSCP couldn't be negative or exceed 63"));
    ranges.push_back({static_cast<std::uint8_t>(r.start), static_cast<std::uint8_t>(r.end)});
  }
  return std::make_shared<DSCP>(utils::IntRanges<std::uint8_t>(std::move(ranges)), payload,
                                adapter);
}

}  // namespace zentra::rules::common
