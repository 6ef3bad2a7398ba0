/*
 * Serves a load by path in three steps: Unmarshal looks in the cache, DecodeEntry fills a gap from
 * the file, and FromCache copies the wanted field out of the cached entry. The scan's error
 * decides whether a miss is final, passed on or retried with a whole-file decode. Decoded entries
 * stay in the loader's two caches for its lifetime, while failures are not stored, so a later call
 * tries the file again.
 */
#include "component/geodata/memconservative/memconservative.h"


#include <type_traits>

#include "common/pool/free_pages.h"
#include "common/strings/strings.h"
#include "component/geodata/memconservative/decode.h"
#include "component/geodata/standard/standard.h"
#include "constant/path.h"
#include "log/log.h"

namespace zentra::component::geodata::memconservative {

namespace {

// Decodes the entry of `code`; the whole-file decode takes over when the
// scan fails on the layout. `Entry` is GeoIP or GeoSite, `List` its list.
template <class Entry, class List>
Result<Entry> DecodeEntry(const std::string& path, const std::string& filename, std::string_view code,
                          std::string_view kind, std::string_view not_found) {
  // Shared by the scan and the whole-file search, so both report a miss in the same words, such as
  // "country code cn not found in GeoIP.dat".
  auto missing = [&] { return Errorf("{} {}{}{}", not_found, code, " not found in ", filename); };
  auto bytes = Decode(path, code);
  if (bytes) {
    Entry e;
    if (!e.ParseFromString(*bytes)) return Fail(Errorf("cannot decode the {} entry", kind));
    return e;
  }
  // The scan got through to the end of the file, so the code is absent and decoding the whole file
  // would not find it.
  if (bytes.error().Is(ErrCodeNotFound())) return Fail(missing());
  // Errors outside the layout group, such as a file that does not open, go back unchanged.
  if (!IsFormatError(bytes.error())) return Fail(bytes.error());
  log::Warnln("failed to decode {} file: {}{}", kind, filename, ", fallback to the original ReadFile method");
  auto whole = standard::ReadFile(path);
  if (!whole) return Fail(whole.error());
  List list;
  if (!list.ParseFromString(*whole)) return Fail(Errorf("cannot decode the {} list", kind));
  // Takes the first match in file order, as the scan does. The list is local, so the entry can be
  // moved out of it.
  for (auto& e : *list.mutable_entry())
    if (common::strings::EqualFold(e.country_code(), code)) return std::move(e);
  return Fail(missing());
}

// The path is lower-cased together with the code, so "/d/Geo.dat" with "CN" or "cn" gives the one
// key "/d/geo.dat:cn".
std::string KeyOf(const std::string& path, std::string_view code) {
  return common::strings::Lower(path + ":" + std::string(code));
}

// The list of the cached entry, or the loader's error around the cache's.
// Working memory goes back to the system either way.
template <class List, class Entry>
Result<List> FromCache(Result<const Entry*> entry, const std::string& filename, const List& (Entry::*list)() const) {
  // The accessor returns a const reference into the cached entry, so the list is copied here and
  // the caller's changes do not reach the cache.
  Result<List> out = entry ? Result<List>(((*entry)->*list)())
                           : Fail(Errorf("failed to decode geodata file: {}, base error: {}", filename,
                                         entry.error().Text()));
  common::pool::ReturnFreePages();
  return out;
}

// Look-ups need a file to scan, so the two by-bytes calls fail at once without looking at their
// arguments.
class MemConservativeLoader final : public router::LoaderImplementation {
 public:
  Result<router::CIDRList> LoadIPByBytes(std::string_view, std::string_view) override {
    return Fail(Error("memConservative do not support LoadIPByBytes"));
  }
  Result<router::CIDRList> LoadIPByPath(const std::string& filename, std::string_view code) override {
    return FromCache(ip_.Unmarshal(filename, code), filename, &router::GeoIP::cidr);
  }
  Result<router::DomainList> LoadSiteByBytes(std::string_view, std::string_view) override {
    return Fail(Error("memConservative do not support LoadSiteByBytes"));
  }
  Result<router::DomainList> LoadSiteByPath(const std::string& filename, std::string_view code) override {
    return FromCache(site_.Unmarshal(filename, code), filename, &router::GeoSite::domain);
  }

 private:
  // One cache for each kind, since a key holds path and code but not the kind.
  GeoIPCache ip_;
  GeoSiteCache site_;
};

}  // namespace

// The pointer given back refers into the map. Later insertions leave std::map nodes in place, so
// it holds until the cache is destroyed or the same key is set again.
template <class Entry, class List>
Result<const Entry*> EntryCache<Entry, List>::Unmarshal(const std::string& filename, std::string_view code) {
  constexpr bool ip = std::is_same_v<Entry, router::GeoIP>;
  const std::string path = constant::JoinPath({constant::GetPath().HomeDir(), filename});
  const std::string key = KeyOf(path, code);
  if (const auto* e = Get(key)) return e;
  auto e = DecodeEntry<Entry, List>(path, filename, code, ip ? "geoip" : "geosite", ip ? "country code" : "list");
  if (!e) return Fail(e.error());
  Set(key, std::move(*e));
  // The decoded entry was moved into the map, so the stored one is looked up again for its
  // address.
  return Get(key);
}

// The body of Unmarshal is visible in this source alone, so other sources link against these two
// instantiations; a further entry kind needs its own line.
template class EntryCache<router::GeoIP, router::GeoIPList>;
template class EntryCache<router::GeoSite, router::GeoSiteList>;

router::LoaderImplementationPtr New() { return std::make_unique<MemConservativeLoader>(); }

}  // namespace zentra::component::geodata::memconservative
