/*
 * Makes the shared catch-all rule that carries the given adapter.
 */
#include "rules/common/match.h"

namespace zentra::rules::common {

RulePtr NewMatch(const std::string& adapter) { return std::make_shared<MatchAll>(adapter); }

}  // namespace zentra::rules::common
