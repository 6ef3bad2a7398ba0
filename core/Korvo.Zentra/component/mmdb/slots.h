#pragma once
// Slots of the country database, which the host's handlers call before the
// database reader exists. Who fills them: `component::mmdb::Install()`
// (component/mmdb/install.cpp) once the reader lands; until then a call is
// journaled and answers nothing.

#include <optional>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "common/slot/slot.h"

namespace zentra::component::mmdb::slots {

/// The country codes of an address; none when the database has no entry.
inline common::slot::Slot<std::optional<std::vector<std::string>>(const std::string&)> LookupCode{
    "mmdb.LookupCode"};
/// The database's open error, when it cannot be opened.
inline common::slot::Slot<Result<void>()> Open{"mmdb.IPInstance"};

}  // namespace zentra::component::mmdb::slots
