#pragma once
// Slots of the geodata and web-UI updaters, which the executor and the host's
// handlers call (the updaters sit above them). Who fills them:
// `component::updater::Install()` (component/updater/install.cpp); unfilled,
// a call is journaled and does nothing.

#include <cstdint>
#include <string>

#include "common/errors/error.h"
#include "common/slot/slot.h"

namespace zentra::component::updater::slots {

/// Switches the periodic geodata update on or off, with its interval in hours.
inline common::slot::Slot<void(bool, std::int64_t)> SetGeoAutoUpdate{"updater.SetGeoAutoUpdate"};
/// Makes the web-UI updater from (directory, URL, name) and runs its automatic download.
inline common::slot::Slot<void(const std::string&, const std::string&, const std::string&)> AutoDownloadUI{
    "updater.AutoDownloadUI"};
/// Downloads one database ("MMDB", "ASN", "GEOIP" or "GEOSITE") to a path.
inline common::slot::Slot<Result<void>(const std::string&, const std::string&)> UpdateGeoData{
    "updater.UpdateGeoData"};

}  // namespace zentra::component::updater::slots
