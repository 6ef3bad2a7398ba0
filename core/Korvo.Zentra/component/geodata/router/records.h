#pragma once
// The decoded records of the geodata files (generated from config.proto)
// under the engine's namespace, and the lists that the loaders give.

#include <memory>

#include "component/geodata/router/config.pb.h"

namespace zentra::component::geodata::router {

namespace pb = ::korvo::component::geodata::router;
using pb::CIDR;
using pb::Domain;
using pb::GeoIP;
using pb::GeoIPList;
using pb::GeoSite;
using pb::GeoSiteList;

/// The address ranges of one GeoIP entry.
using CIDRList = google::protobuf::RepeatedPtrField<CIDR>;
/// The domain patterns of one GeoSite entry.
using DomainList = google::protobuf::RepeatedPtrField<Domain>;

}  // namespace zentra::component::geodata::router
