// A downloaded or damaged geodata file: the whole-file decode, the entry
// scan over the same bytes as a file, and both matcher builds of what they
// find.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "component/geodata/memconservative/decode.h"
#include "component/geodata/router/domain_matcher.h"
#include "component/geodata/router/ip_matcher.h"
#include "component/geodata/standard/standard.h"
#include "constant/path.h"

namespace {

namespace geodata = zentra::component::geodata;

const std::string& File() {
  static const std::string path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "geodata-fuzz-XXXXXX").string();
    ::mkdtemp(dir.data());
    zentra::constant::GetPath().SetHomeDir(dir);
    return dir + "/GeoSite.dat";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto sites = geodata::standard::FindSite(bytes, "cn")) {
    (void)geodata::router::NewSuccinctMatcherGroup(*sites);
    if (auto mph = geodata::router::NewMphMatcherGroup(*sites)) (void)(*mph)->ApplyDomain("www.example.cn");
  }
  if (auto ips = geodata::standard::FindIP(bytes, "cn")) (void)geodata::router::NewGeoIPMatcher(*ips);
  std::ofstream(File(), std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(size));
  (void)geodata::memconservative::Decode(File(), "cn");
  return 0;
}
