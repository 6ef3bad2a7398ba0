#include "component/geodata/standard/standard.h"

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
  return safefile::ReadFile(constant::GetPath(), path, kMaxGeodataFile);
}

Result<std::string> ReadAsset(const std::string& name) {
  return ReadFile(constant::JoinPath({constant::GetPath().HomeDir(), name}));
}

Result<router::CIDRList> FindIP(std::string_view bytes, std::string_view code) {
  router::GeoIPList list;
  if (!list.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return Fail(Error("cannot decode the GeoIP list"));
  for (auto& e : *list.mutable_entry()) {
    if (!common::strings::EqualFold(e.country_code(), code)) continue;
    router::CIDRList out;
    out.Swap(e.mutable_cidr());
    return out;
  }
  return Fail(Errorf("country {} not found", code));
}

Result<router::DomainList> FindSite(std::string_view bytes, std::string_view code) {
  router::GeoSiteList list;
  if (!list.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return Fail(Error("cannot decode the GeoSite list"));
  for (auto& e : *list.mutable_entry()) {
    if (!common::strings::EqualFold(e.country_code(), code)) continue;
    router::DomainList out;
    out.Swap(e.mutable_domain());
    return out;
  }
  return Fail(Errorf("list {} not found", code));
}

router::LoaderImplementationPtr New() { return std::make_unique<StandardLoader>(); }

}  // namespace zentra::component::geodata::standard
