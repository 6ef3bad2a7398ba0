#pragma once
// The "memconservative" loader: finds the wanted entry by scanning the file
// and decodes only that entry, falling back to the whole file when the scan
// meets a layout it does not expect. Each loader object keeps the entries it
// decoded, keyed by path and code.

#include <map>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "component/geodata/router/loader_implementation.h"

namespace zentra::component::geodata::memconservative {

class GeoIPCache {
 public:
  const router::GeoIP* Get(const std::string& key) const;
  bool Has(const std::string& key) const { return entries_.contains(key); }
  void Set(const std::string& key, router::GeoIP entry) { entries_[key] = std::move(entry); }
  /// The entry of `code` in the home directory's file `filename`.
  Result<const router::GeoIP*> Unmarshal(const std::string& filename, std::string_view code);

 private:
  std::map<std::string, router::GeoIP> entries_;
};

class GeoSiteCache {
 public:
  const router::GeoSite* Get(const std::string& key) const;
  bool Has(const std::string& key) const { return entries_.contains(key); }
  void Set(const std::string& key, router::GeoSite entry) { entries_[key] = std::move(entry); }
  Result<const router::GeoSite*> Unmarshal(const std::string& filename, std::string_view code);

 private:
  std::map<std::string, router::GeoSite> entries_;
};

router::LoaderImplementationPtr New();

}  // namespace zentra::component::geodata::memconservative
