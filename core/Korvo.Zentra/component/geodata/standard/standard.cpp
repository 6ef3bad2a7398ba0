/*
 * Answers a code lookup by parsing a whole geodata file and handing back the list of one entry.
 * The two path methods of the loader read the file through `ReadAsset` and `ReadFile` first; then
 * all four methods end in `FindIP` or `FindSite`, two instances of the `Find` template. Nothing is
 * kept between calls, so each lookup parses its input again. A failure comes back as an error text
 * that tells an unreadable file, undecodable bytes and an absent code apart.
 */
#include "component/geodata/standard/standard.h"

#include <cstdint>

#include "common/strings/strings.h"
#include "component/safefile/safefile.h"
#include "constant/path.h"

namespace zentra::component::geodata::standard {

namespace {

class StandardLoader final : public router::LoaderImplementation {
 public:
  Result<router::CIDRList> LoadIPByBytes(std::string_view bytes, std::string_view code) override {
    return FindIP(bytes, code);
  }
  Result<router::CIDRList> LoadIPByPath(const std::string& filename, std::string_view code) override {
    auto bytes = ReadAsset(filename);
    // The text carries the name as the caller gave it, not the path joined with the home
    // directory, and appends the cause.
    if (!bytes) return Fail(Errorf("failed to open file: {}, base error: {}", filename, bytes.error().Text()));
    return FindIP(*bytes, code);
  }
  Result<router::DomainList> LoadSiteByBytes(std::string_view bytes, std::string_view code) override {
    return FindSite(bytes, code);
  }
  Result<router::DomainList> LoadSiteByPath(const std::string& filename, std::string_view code) override {
    auto bytes = ReadAsset(filename);
    if (!bytes) return Fail(Errorf("failed to open file: {}, base error: {}", filename, bytes.error().Text()));
    return FindSite(*bytes, code);
  }
};

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  // The cap of 512 << 20 = 536,870,912 bytes lies below INT32_MAX, the limit `Find` sets on what
  // it parses.
  return safefile::ReadFile(constant::GetPath(), path, kMaxGeodataFile);
}

Result<std::string> ReadAsset(const std::string& name) {
  return ReadFile(constant::JoinPath({constant::GetPath().HomeDir(), name}));
}

namespace {

// The list of the first entry whose code matches, moved out of the decoded file.
template <class FileList, class Entry, class List>
Result<List> Find(std::string_view bytes, std::string_view code, std::string_view what,
                  List* (Entry::*list)(), std::string_view missing) {
  FileList file;
  // `ParseFromArray` takes an int, so the size is tested before the cast could overflow. Empty
  // input parses as a list without entries and therefore ends in the "not found" error below.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX) ||
      !file.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return Fail(Errorf("cannot decode the {} list", what));
  for (auto& e : *file.mutable_entry()) {
    if (!common::strings::EqualFold(e.country_code(), code)) continue;
    List out;
    // The swap takes the elements out of the entry instead of copying them; `file` is local and is
    // dropped on return.
    out.Swap((e.*list)());
    return out;
  }
  return Fail(Errorf("{} {} not found", missing, code));
}

}  // namespace

Result<router::CIDRList> FindIP(std::string_view bytes, std::string_view code) {
  // The member pointer selects the field to take; "GeoIP" goes into the decoding error and
  // "country" into the other, as in "country cn not found".
  return Find<router::GeoIPList, router::GeoIP, router::CIDRList>(bytes, code, "GeoIP", &router::GeoIP::mutable_cidr, "country");
}

Result<router::DomainList> FindSite(std::string_view bytes, std::string_view code) {
  return Find<router::GeoSiteList, router::GeoSite, router::DomainList>(bytes, code, "GeoSite", &router::GeoSite::mutable_domain,
                                                       "list");
}

router::LoaderImplementationPtr New() { return std::make_unique<StandardLoader>(); }

}  // namespace zentra::component::geodata::standard
