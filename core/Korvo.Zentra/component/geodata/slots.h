#pragma once
// Slots of the geodata loader, which the executor calls before the loader
// exists. Who fills them: `component::geodata::Install()`
// (component/geodata/install.cpp) once the loader lands; until then a call is
// journaled and does nothing.

#include <string>

#include "common/slot/slot.h"

namespace zentra::config {
struct GeoXUrl;
}

namespace zentra::component::geodata::slots {

/// The download URLs, the geodata mode, the loader and the site matcher in force.
inline common::slot::Slot<void(const config::GeoXUrl&, bool, const std::string&, const std::string&)> Set{
    "geodata.Set"};

}  // namespace zentra::component::geodata::slots
