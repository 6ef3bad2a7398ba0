#pragma once
// What a geodata loader implementation offers: the address ranges of one
// GeoIP entry or the domain patterns of one GeoSite entry, by code, from
// bytes in memory or from a file of the home directory.

#include <memory>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "component/geodata/router/records.h"

namespace zentra::component::geodata::router {

class LoaderImplementation {
 public:
  virtual ~LoaderImplementation() = default;
  virtual Result<CIDRList> LoadIPByBytes(std::string_view bytes, std::string_view code) = 0;
  /// `filename` is relative to the home directory.
  virtual Result<CIDRList> LoadIPByPath(const std::string& filename, std::string_view code) = 0;
  virtual Result<DomainList> LoadSiteByBytes(std::string_view bytes, std::string_view code) = 0;
  virtual Result<DomainList> LoadSiteByPath(const std::string& filename, std::string_view code) = 0;
};
using LoaderImplementationPtr = std::unique_ptr<LoaderImplementation>;

}  // namespace zentra::component::geodata::router
