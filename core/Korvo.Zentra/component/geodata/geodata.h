#pragma once
// The geodata front door: the settings an applied configuration hands over,
// the initialisation that makes each database file present and usable
// (downloading it when missing or invalid), matcher loading by code with a
// cache that merges concurrent loads and keeps their results, and the
// in-use flags the updater reads. All of it is process-wide.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "component/geodata/router/domain_matcher.h"
#include "component/geodata/router/ip_matcher.h"

namespace zentra::component::geodata {

// Settings.
void SetGeodataMode(bool on);
bool GeodataMode();
/// "memc" is stored as "memconservative"; other names as given.
void SetLoader(const std::string& name);
std::string LoaderName();
/// "mph" and "hybrid" select the mph group; anything else "succinct".
void SetSiteMatcher(const std::string& name);
std::string SiteMatcher();
void SetGeoIpUrl(const std::string& url);
void SetGeoSiteUrl(const std::string& url);
void SetMmdbUrl(const std::string& url);
void SetASNUrl(const std::string& url);
std::string GeoIpUrl();
std::string GeoSiteUrl();
std::string MmdbUrl();
std::string ASNUrl();

// Initialisation: sets the database's in-use flag, then makes its file
// present and valid. Each holds its own lock, downloads included.
Result<void> InitGeoSite();
/// The GeoIP file in geodata mode, the country MMDB otherwise.
Result<void> InitGeoIP();
Result<void> InitASN();

/// The matcher of a site list: "[!]name[@attr]...", case and spaces ignored.
Result<router::DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view text);
/// The matcher of a country: "[!]code".
Result<router::IPMatcherPtr> LoadGeoIPMatcher(std::string_view text);
/// The stored matcher, without waiting for a load; null when none is stored
/// yet, in which case a load starts on the worker pool (after a cache clear
/// the rules keep answering with the matcher they hold until it is ready).
router::DomainMatcherPtr PeekGeoSiteMatcher(std::string_view text);
router::IPMatcherPtr PeekGeoIPMatcher(std::string_view text);
/// Whether the file named (the current GeoSite or GeoIP file name) loads "CN".
Result<void> Verify(const std::string& filename);

void ClearGeoSiteCache();
void ClearGeoIPCache();

bool GeoIpEnable();
bool GeoSiteEnable();
bool ASNEnable();

/// The largest download accepted.
inline constexpr std::size_t kMaxDownload = 512u << 20;
/// GETs `url` (at most 90 s, routed by the rules) and gives the body of a
/// 2xx answer; any other status is an error.
Result<std::string> Download(const std::string& url);
/// Whether downloaded bytes are a usable GeoIP or GeoSite list: the
/// "standard" loader finds "cn" in them.
Result<void> CheckGeoIPBytes(std::string_view bytes);
Result<void> CheckGeoSiteBytes(std::string_view bytes);
/// Writes `bytes` next to `path`, has `check` look at that file, and only
/// then renames it into place (mode 0644). A refused file is removed.
Result<void> PutInPlace(const std::string& path, std::string_view bytes,
                        const std::function<Result<void>(const std::string& written)>& check);
/// `check` for the MaxMind databases: the file opens as one.
Result<void> CheckMMDBFile(const std::string& path);

/// Fills the executor's geodata slot with the setters above.
void Install();

}  // namespace zentra::component::geodata
