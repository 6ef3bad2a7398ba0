#pragma once
// Builds the geodata files the app ships from the public sources kept in the
// tree: the site file from the domain lists (includes resolved, attributes
// kept) and the blocked-site list, the IP file and the country and ASN
// databases from the IP range tables. A source line that does not parse
// fails the build with its file and line.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "component/geodata/router/records.h"

namespace zentra::component::geodata::builder {

using U128 = unsigned __int128;

/// An inclusive address range. IPv4 ranges hold the address as a number
/// below 2^32 with `v4` set.
struct IPRange {
  U128 first = 0;
  U128 last = 0;
  bool v4 = false;
  std::vector<std::string> fields;  // the columns after the two addresses
};

/// The rows of a CSV table "first,last,field..." with `fields` columns after
/// the addresses (a column may be quoted, with "" for a quote inside).
Result<std::vector<IPRange>> ParseRanges(std::string_view text, std::string_view file, std::size_t fields);
/// Sorts the ranges (IPv4 first), clips each overlap off the later range and
/// joins neighbours with equal fields.
void Normalise(std::vector<IPRange>& ranges);
/// The networks that cover [first, last] exactly, as (address, prefix length)
/// in an address space of `width` bits.
std::vector<std::pair<U128, int>> RangeToCIDRs(U128 first, U128 last, int width);

/// The "private" networks: RFC 1918, loopback, link-local, CGNAT, unique
/// local and multicast.
const std::vector<std::string>& PrivateNetworks();

/// One GeoIP entry per country code (upper case, sorted), plus "PRIVATE".
router::GeoIPList BuildGeoIP(const std::vector<IPRange>& countries);
/// The country database ("country" → "iso_code") and the ASN database
/// ("autonomous_system_number", "autonomous_system_organization").
Result<std::string> BuildCountryDB(const std::vector<IPRange>& countries, std::uint64_t epoch);
Result<std::string> BuildASNDB(const std::vector<IPRange>& asns, std::uint64_t epoch);

/// One rule of a domain list, or an include of another list filtered by
/// attributes (`want` all present, `skip` none present).
struct SiteLine {
  router::Domain::Type type = router::Domain::RootDomain;
  std::string value;
  std::vector<std::string> attrs;
  bool include = false;
  std::vector<std::string> want, skip;
  std::string where;  // "file:line"
};
using SiteSources = std::map<std::string, std::vector<SiteLine>>;

/// The lines of one domain list.
Result<std::vector<SiteLine>> ParseSiteList(std::string_view text, std::string_view file);
/// Every list of a directory of domain lists, named by file name.
Result<SiteSources> ReadSiteDir(const std::string& dir);
/// The hosts of a base64 AutoProxy list: from "||host", ".host" and
/// "|http(s)://host..." rules; exceptions, comments and other forms skipped.
Result<std::vector<std::string>> ParseBlockedList(std::string_view base64_text, std::string_view file);
/// One GeoSite entry per list (upper-case names, sorted) with includes
/// resolved, plus "GFW" from `blocked` hosts. A missing or cyclic include is
/// an error naming its line.
Result<router::GeoSiteList> BuildGeoSite(const SiteSources& lists, const std::vector<std::string>& blocked);

/// A whole file; a zstd frame is decompressed.
Result<std::string> ReadSource(const std::string& path);

}  // namespace zentra::component::geodata::builder
