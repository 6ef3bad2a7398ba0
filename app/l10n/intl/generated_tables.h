#pragma once

// The tables generated from the messages_*.json files of this directory.

#include "app/l10n/intl/message_lookup.h"

#include <span>
#include <string_view>

namespace app::l10n::intl {

struct GeneratedTable {
  std::u16string_view localeName;
  /// The file's single table, built at its first call.
  const MessageLookup& (*table)();
};

/// One entry per message file in the build.
std::span<const GeneratedTable> generatedTables();

}  // namespace app::l10n::intl
