#pragma once
// The geodata services the configuration parser calls before the geodata
// subsystem exists: GEOIP and GEOSITE matchers and the DNS fallback filter.
// The process-wide table holds recording stand-ins until that subsystem fills
// it; a stand-in matcher knows what it was made from and matches nothing.
// Every other service the parser calls is a slot of its own subsystem (see
// config/records.h).

#include <functional>
#include <string>

#include "common/errors/error.h"
#include "config/records.h"

namespace zentra::config {

struct Services {
  std::function<Result<IPMatcherPtr>(const std::string& code, const std::string& label, bool source, bool noResolve)>
      NewGEOIP;
  /// The DNS fallback filter made from a GEOIP matcher.
  std::function<IPMatcherPtr(IPMatcherPtr geoip)> NewDNSFallbackFilter;
  std::function<Result<DomainMatcherPtr>(const std::string& code, const std::string& label)> NewGEOSITE;
};

/// The process-wide table, holding the recording stand-ins until filled.
Services& GetServices();
/// A fresh table of recording stand-ins (tests start from it).
Services RecordingServices();

}  // namespace zentra::config
