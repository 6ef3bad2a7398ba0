#pragma once
// The registry of geodata loader implementations by name ("standard",
// "memconservative") and the loader that reads the current database files.

#include <functional>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "component/geodata/router/loader_implementation.h"

namespace zentra::component::geodata {

using LoaderImplementationCreator = std::function<router::LoaderImplementationPtr()>;

/// Enters (or replaces) an implementation under `name`.
void RegisterGeoDataLoaderImplementationCreator(const std::string& name, LoaderImplementationCreator creator);

class Loader {
 public:
  explicit Loader(router::LoaderImplementationPtr impl) : impl_(std::move(impl)) {}
  Result<router::CIDRList> LoadIPByBytes(std::string_view bytes, std::string_view code) {
    return impl_->LoadIPByBytes(bytes, code);
  }
  Result<router::CIDRList> LoadIPByPath(const std::string& filename, std::string_view code) {
    return impl_->LoadIPByPath(filename, code);
  }
  Result<router::DomainList> LoadSiteByBytes(std::string_view bytes, std::string_view code) {
    return impl_->LoadSiteByBytes(bytes, code);
  }
  Result<router::DomainList> LoadSiteByPath(const std::string& filename, std::string_view code) {
    return impl_->LoadSiteByPath(filename, code);
  }
  /// From the GeoIP file the path service last named.
  Result<router::CIDRList> LoadGeoIP(std::string_view code);
  /// From the GeoSite file the path service last named.
  Result<router::DomainList> LoadGeoSite(std::string_view code);

 private:
  router::LoaderImplementationPtr impl_;
};

/// A new loader of the named implementation; "unable to locate GeoData
/// loader %s" for a name not registered.
Result<Loader> GetGeoDataLoader(const std::string& name);

}  // namespace zentra::component::geodata
