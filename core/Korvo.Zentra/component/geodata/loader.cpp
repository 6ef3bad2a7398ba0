/*
 * Maps loader names to creator functions in one process-wide table, and reads geodata files
 * through the implementation a creator makes. GetGeoDataLoader looks the creator up and wraps its
 * product in a Loader, which asks the path service for the current file name on each LoadGeoIP or
 * LoadGeoSite call.
 */
#include "component/geodata/loader.h"

#include <map>
#include <mutex>

#include "component/geodata/memconservative/memconservative.h"
#include "component/geodata/standard/standard.h"
#include "constant/path.h"

namespace zentra::component::geodata {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, LoaderImplementationCreator> creators;
};

// Made on first use, with the built-in implementations entered.
Registry& Creators() {
  // The registry is never deleted, so it can still be used while other static objects are being
  // destroyed.
  static Registry* r = [] {
    auto* reg = new Registry;
    reg->creators["standard"] = standard::New;
    reg->creators["memconservative"] = memconservative::New;
    return reg;
  }();
  return *r;
}

}  // namespace

void RegisterGeoDataLoaderImplementationCreator(const std::string& name, LoaderImplementationCreator creator) {
  auto& r = Creators();
  std::lock_guard lock(r.mu);
  r.creators[name] = std::move(creator);
}

Result<Loader> GetGeoDataLoader(const std::string& name) {
  auto& r = Creators();
  LoaderImplementationCreator create;
  {
    std::lock_guard lock(r.mu);
    auto it = r.creators.find(name);
    if (it == r.creators.end()) return Fail(Errorf("unable to locate GeoData loader {}", name));
    // The creator is copied so that it runs after the lock is released; one that uses the registry
    // itself would otherwise deadlock.
    create = it->second;
  }
  return Loader(create());
}

Result<router::CIDRList> Loader::LoadGeoIP(std::string_view code) {
  // Looked up anew: a look-up of the country MMDB may have recorded its name.
  auto& paths = constant::GetPath();
  (void)paths.GeoIP();
  return LoadIPByPath(paths.GeoIPFileName(), code);
}

Result<router::DomainList> Loader::LoadGeoSite(std::string_view code) {
  auto& paths = constant::GetPath();
  (void)paths.GeoSite();
  return LoadSiteByPath(paths.GeoSiteFileName(), code);
}

}  // namespace zentra::component::geodata
