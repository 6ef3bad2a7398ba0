#pragma once

#include <utility>

namespace app::common {

/// A copy of `record` with the changes that `change` makes to it, e.g.
/// `copyWith(profile, [](Profile& p) { p.label = std::nullopt; })`.
/// Fields the function leaves alone keep their values; setting an optional
/// field to none clears it.
template <class Record, class Change>
[[nodiscard]] Record copyWith(Record record, Change&& change) {
  std::forward<Change>(change)(record);
  return record;
}

}  // namespace app::common
