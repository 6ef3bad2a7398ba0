#pragma once
// The geodata updaters: a refresh of every database in use at its standard
// path (skipped when the download is what is there already), and a
// download of one database to a path the caller names. A download that
// does not answer 2xx or does not load is refused and never touches the
// file in place; a file is replaced whole, by rename.

#include <cstdint>
#include <string>

#include "common/coro/asio.h"
#include "common/errors/error.h"

namespace zentra::component::updater {

/// Refreshes, side by side, the databases the configuration uses; a second
/// call while one runs fails with "GEO database is updating, skip".
Task<Result<void>> UpdateGeoDatabases();

Task<Result<void>> UpdateMMDB();
Task<Result<void>> UpdateASN();
Task<Result<void>> UpdateGeoIp();
Task<Result<void>> UpdateGeoSite();

// Download to `path` (absolute; beneath the home directory or SAFE_PATHS),
// blocking. When `path` is the file that the loaders read, its reader or
// matcher cache is reset, so that the new data takes effect.
Result<void> UpdateMMDBWithPath(const std::string& path);
Result<void> UpdateASNWithPath(const std::string& path);
Result<void> UpdateGeoIpWithPath(const std::string& path);
Result<void> UpdateGeoSiteWithPath(const std::string& path);

void SetGeoAutoUpdate(bool on);
void SetGeoUpdateInterval(std::int64_t hours);
bool GeoAutoUpdate();
std::int64_t GeoUpdateInterval();

/// Fills the updater's slots (component/updater/slots.h).
void Install();

}  // namespace zentra::component::updater
