#pragma once
// Installs the geodata, MMDB and updater subsystems and gives the parser the
// real GEOIP and GEOSITE matchers.

#include "config/services.h"

namespace core {

void InstallGeodata(zentra::config::Services& parser);

}  // namespace core
