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

/// Decoded entries of one kind (`router::GeoIP` in a `router::GeoIPList`
/// file, or `router::GeoSite` in a `router::GeoSiteList` file) by the
/// lower-cased key of path and code.
template <class Entry, class List>
class EntryCache {
 public:
  const Entry* Get(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }
  bool Has(const std::string& key) const { return entries_.contains(key); }
  void Set(const std::string& key, Entry entry) { entries_[key] = std::move(entry); }
  /// The entry of `code` in the home directory's file `filename`.
  Result<const Entry*> Unmarshal(const std::string& filename, std::string_view code);

 private:
  std::map<std::string, Entry> entries_;
};

using GeoIPCache = EntryCache<router::GeoIP, router::GeoIPList>;
using GeoSiteCache = EntryCache<router::GeoSite, router::GeoSiteList>;

router::LoaderImplementationPtr New();

}  // namespace zentra::component::geodata::memconservative
