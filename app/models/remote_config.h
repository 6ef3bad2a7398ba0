#pragma once

// The remote app configuration: the panel hosts, the links and the feature
// switches the service publishes for the app (as JSON, or its base64 form).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "app/models/json_error.h"

namespace app::models {

/// One banner entry of the dashboard; an empty image is not shown, an empty
/// link opens nothing.
struct Carousel {
  std::string image;    // "Carouselimages"
  std::string address;  // "Carouseladdress"

  bool operator==(const Carousel&) const = default;
};

struct RemoteConfig {
  std::string hostSource;  // "host_source": the official website
  std::string customer;    // "Customer": the users' group
  std::string crisp;       // the customer-service chat value
  std::string inviteLink;  // "InviteLink": put in front of a copied invite code
  std::string updateUrl;   // "UpdateUrl": the update manifest
  std::int64_t notice = 0;          // 1: the dashboard shows a notice pop-up
  std::int64_t exchange = 0;        // 0 no gift cards, 2 the newer endpoint
  std::int64_t trafficDetails = 0;  // "TrafficDetails": 0 hides the entry
  std::int64_t onlineTicket = 0;    // "OnlineTicket": 0 hides the entry
  std::vector<std::string> hosts;   // panel host candidates, in order
  std::vector<Carousel> carousel;   // "Carousel"
  std::vector<std::string> campusHosts;  // optional, empty by default
  std::string more;                      // "More": optional, empty by default

  /// Strict: a required key absent, null or of another type, a "hosts" item
  /// that is not a text or a "Carousel" item without its two texts fails the
  /// read; integers must be JSON integers. "Authentication" must be a text
  /// and is not kept. Every text is kept as given: links that are not web
  /// addresses are refused where they are opened or fetched, not here, so
  /// that an entry is shown whenever its value is not empty.
  static JsonResult<RemoteConfig> fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;
  bool operator==(const RemoteConfig&) const = default;
};

/// Whether `link` starts with "http://" or "https://" (any letter case).
bool isWebLink(const std::string& link);

}  // namespace app::models
