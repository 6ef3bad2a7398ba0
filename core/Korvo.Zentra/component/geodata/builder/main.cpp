// geodata_gen <source dir> <output dir>: writes the four geodata files the
// app ships from the public sources (see builder.h). Each file is written
// beside its place and renamed into it, so an interrupted run leaves none
// half-written.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>

#include <fmt/format.h>

#include "component/geodata/builder/builder.h"

namespace builder = zentra::component::geodata::builder;
using zentra::Error;
using zentra::Errorf;
using zentra::Fail;
using zentra::Result;

namespace {

Result<void> Put(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return Fail(Errorf("write {}: {}", tmp, std::strerror(errno)));
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return Fail(Errorf("rename {}: {}", path, ec.message()));
  return {};
}

// The rows of the IPv4 and IPv6 tables named `stem`, normalised.
Result<std::vector<builder::IPRange>> Ranges(const std::string& dir, const std::string& stem, std::size_t fields) {
  std::vector<builder::IPRange> all;
  for (const char* family : {"ipv4", "ipv6"}) {
    const auto path = fmt::format("{}/{}-{}.csv.zst", dir, stem, family);
    auto text = builder::ReadSource(path);
    if (!text) return Fail(text.error());
    auto rows = builder::ParseRanges(*text, path, fields);
    if (!rows) return Fail(rows.error());
    all.insert(all.end(), std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
  }
  builder::Normalise(all);
  return all;
}

Result<void> Run(const std::string& src, const std::string& out, std::uint64_t epoch) {
  std::filesystem::create_directories(out);
  // The site lists and the two IP tables are independent; build them side by side.
  auto sites = std::async(std::launch::async, [&]() -> Result<void> {
    auto lists = builder::ReadSiteDir(src + "/domain-list/data");
    if (!lists) return Fail(lists.error());
    const auto blocked_path = src + "/gfwlist/gfwlist.txt";
    auto blocked_text = builder::ReadSource(blocked_path);
    if (!blocked_text) return Fail(blocked_text.error());
    auto blocked = builder::ParseBlockedList(*blocked_text, blocked_path);
    if (!blocked) return Fail(blocked.error());
    auto site = builder::BuildGeoSite(*lists, *blocked);
    if (!site) return Fail(site.error());
    return Put(out + "/GEOSITE.dat", site->SerializeAsString());
  });
  auto asn = std::async(std::launch::async, [&]() -> Result<void> {
    auto rows = Ranges(src + "/ip", "asn", 2);
    if (!rows) return Fail(rows.error());
    auto db = builder::BuildASNDB(*rows, epoch);
    if (!db) return Fail(db.error());
    return Put(out + "/ASN.mmdb", *db);
  });
  auto countries = Ranges(src + "/ip", "geo-whois-asn-country", 1);
  Result<void> result;
  if (!countries) {
    result = Fail(countries.error());
  } else {
    if (auto r = Put(out + "/GEOIP.dat", builder::BuildGeoIP(*countries).SerializeAsString()); !r) result = r;
    auto db = builder::BuildCountryDB(*countries, epoch);
    if (!db) result = Fail(db.error());
    else if (auto r = Put(out + "/GEOIP.zentradb", *db); !r) result = r;
  }
  for (auto* task : {&sites, &asn})
    if (auto r = task->get(); !r && result) result = r;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <source dir> <output dir>\n", argv[0]);
    return 2;
  }
  // A build date that stays put makes the output the same for the same sources.
  const char* fixed = std::getenv("SOURCE_DATE_EPOCH");
  const std::uint64_t epoch = fixed ? std::strtoull(fixed, nullptr, 10) : static_cast<std::uint64_t>(std::time(nullptr));
  if (auto r = Run(argv[1], argv[2], epoch); !r) {
    std::fprintf(stderr, "geodata_gen: %s\n", r.error().Text().c_str());
    return 1;
  }
  return 0;
}
