// The engine whose home directory is a small file system of its own (ctest
// core_full_disk mounts a tmpfs and names it in QUARN_SMALL_DISK), filled
// while it runs or before it starts: every action the app sends is answered,
// every failed write names its cause, every file stays as it was, and once
// there is room again the next write lands.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "component/geodata/router/records_testing.h"
#include "component/mmdb/mmdb_writer_testing.h"
#include "core/engine_process_test.h"
#include "testing/wait_until.h"

namespace core::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace geodata = zentra::component::geodata;
namespace mmdb = zentra::component::mmdb;
using geodata::router::Domain;

constexpr char kDiskFull[] = "no space left on device";

// A loopback HTTP server answering each path with the body set for it (404
// for others), with a "subscription-userinfo" header (which the engine
// keeps in its cache file).
class DiskTestServer {
 public:
  void Set(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[path] = std::move(body);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_.port()) + path; }

 private:
  void Serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
    }
    const auto from = req.find(' ') + 1;
    const std::string path = req.substr(from, req.find_first_of(" ?", from) - from);
    std::optional<std::string> body;
    {
      std::lock_guard lock(mu_);
      if (auto it = bodies_.find(path); it != bodies_.end()) body = it->second;
    }
    const std::string head =
        body ? "HTTP/1.1 200 OK\r\nsubscription-userinfo: upload=1; download=2; total=3; expire=4\r\n"
             : "HTTP/1.1 404 Not Found\r\n";
    const std::string reply = head + "Content-Length: " + std::to_string(body ? body->size() : 0) +
                              "\r\nConnection: close\r\n\r\n" + body.value_or("");
    send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  TcpServer server_{[this](int c) { Serve(c); }};
};

// What the cache file at `path` holds, every bucket (lmdb-utils' mdb_dump).
std::string CacheDump(const std::string& path) {
  return zentra::testing::RunShell("mdb_dump -p -a -n '" + path + "' 2>&1").output;
}

// Every regular file beneath `dir` with its bytes (but the filler). The
// cache file is a store whose commit may reuse its own free pages, so that
// a write lands on a full disk too: what it holds stands for its bytes, and
// LMDB's table of readers, which every read changes, is left out.
std::map<std::string, std::string> HomeFiles(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name == "filler" || name == "cache.db-lock") continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[fs::relative(e.path(), dir).string()] =
        name == "cache.db" ? CacheDump(e.path().string()) : std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fills the file system holding `dir` up to its last byte.
bool FillDisk(const std::string& dir) {
  const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  const bool full = errno == ENOSPC;
  // The last partial block too.
  while (::write(fd, "f", 1) > 0) {
  }
  ::close(fd);
  return full;
}

// A fresh home directory on the small disk, removed with the test.
struct SmallDiskHome {
  std::string disk = std::getenv("QUARN_SMALL_DISK") ? std::getenv("QUARN_SMALL_DISK") : "";
  std::string dir;
  SmallDiskHome(const std::string& name) {
    if (disk.empty()) return;
    dir = disk + "/" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~SmallDiskHome() {
    if (dir.empty()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

#define SKIP_WITHOUT_SMALL_DISK(home) \
  if ((home).disk.empty()) GTEST_SKIP() << "needs a small file system of its own (ctest core_full_disk)"

std::string CnSiteList(const std::vector<std::string>& hosts) {
  std::vector<std::pair<Domain::Type, std::string>> domains;
  for (const auto& h : hosts) domains.push_back({Domain::Full, h});
  return geodata::testing::SiteList({{"cn", domains}}).SerializeAsString();
}

std::string CnCountry(const std::vector<std::string>& prefixes) {
  mmdb::testing::Writer w("GeoLite2-Country");
  for (const auto& p : prefixes) w.Insert(p, mmdb::testing::Map{{"country", mmdb::testing::Map{{"iso_code", "CN"}}}});
  return w.Bytes();
}

// Text of a reply, or the reply's JSON when it is no text.
std::string ReplyText(const json& reply) { return reply.is_string() ? reply.get<std::string>() : reply.dump(); }

TEST(FullDiskHome, EveryWriteThatDoesNotFitKeepsItsFileAndSaysWhyAndTheNextOneLands) {
  SmallDiskHome home("writes");
  SKIP_WITHOUT_SMALL_DISK(home);
  DiskTestServer files;
  const std::string padding = "# " + std::string(64 << 10, '-') + "\n";  // more than any slack of the disk
  files.Set("/sub", "proxies:\n- {name: A, type: http, server: 127.0.0.1, port: 1}\n"
                    "- {name: B, type: http, server: 127.0.0.1, port: 2}\n");
  files.Set("/rules", "payload:\n  - '10.0.0.0/8'\n");
  files.Set("/geosite", CnSiteList({"localhost"}));
  files.Set("/mmdb", CnCountry({"127.0.0.0/8"}));
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  ASSERT_EQ(engine.Call("initKorvo", json{{"home-dir", home.dir}, {"version", 14}}.dump()), true);
  const std::string controller = "127.0.0.1:" + std::to_string(FreePort());
  const json config{
      {"mode", "rule"},
      {"external-controller", controller},
      // Entity tags are off: their records carry the time of each download,
      // and one that fits on the full disk would change the cache file.
      {"etag-support", false},
      {"geox-url", {{"geosite", files.Url("/geosite")}, {"mmdb", files.Url("/mmdb")}, {"geoip", files.Url("/none")},
                    {"asn", files.Url("/mmdb")}}},
      {"proxy-providers", {{"sub", {{"type", "http"}, {"url", files.Url("/sub")}, {"interval", 3600},
                                    {"path", "./providers/sub.yaml"}}}}},
      {"rule-providers", {{"r", {{"type", "http"}, {"behavior", "ipcidr"}, {"url", files.Url("/rules")},
                                 {"interval", 3600}, {"path", "./rules/r.yaml"}}}}},
      {"proxy-groups", json::array({{{"name", "G"}, {"type", "select"}, {"use", {"sub"}}}})},
      {"rule", {"GEOSITE,cn,DIRECT", "RULE-SET,r,G", "MATCH,DIRECT"}}};
  std::ofstream(home.dir + "/config.json") << config.dump();
  ASSERT_EQ(engine.Call("setupConfig", R"({"test-url":"","selected-map":{}})"), "");
  auto counts = [&] {
    std::map<std::string, int> out;
    auto list = json::parse(ReplyText(engine.Call("getExternalProviders")), nullptr, false);
    if (list.is_array())
      for (const auto& p : list) out[p.value("name", "")] = p.value("count", -1);
    return out;
  };
  ASSERT_TRUE(zentra::testing::WaitUntil([&] { return counts() == std::map<std::string, int>{{"r", 1}, {"sub", 2}}; }))
      << "the providers' first downloads: " << engine.Call("getExternalProviders") << engine.Stdout();
  ASSERT_EQ(engine.Call("updateGeoData", R"({"geo-type":"GEOSITE","geo-name":"GeoSite.dat"})"), "");
  ASSERT_EQ(engine.Call("updateGeoData", R"({"geo-type":"MMDB","geo-name":"Country.mmdb"})"), "");
  auto choose = [&](const std::string& name) {
    return Curl("-s -o /dev/null -w %{http_code} -X PUT -d {\\\"name\\\":\\\"" + name + "\\\"} http://" +
                controller + "/proxies/G");
  };
  ASSERT_EQ(choose("B"), std::make_pair(0, std::string("204")));

  const auto before = HomeFiles(home.dir);
  for (const char* file : {"cache.db", "config.json", "providers/sub.yaml", "rules/r.yaml", "GeoSite.dat", "Country.mmdb"})
    ASSERT_TRUE(before.contains(file)) << file;

  // The disk fills up; every source now has a new content.
  ASSERT_TRUE(FillDisk(home.dir));
  const std::string sub2 = "proxies:\n- {name: C, type: http, server: 127.0.0.1, port: 3}\n" + padding;
  const std::string rules2 = "payload:\n  - '11.0.0.0/8'\n" + padding;
  const std::string site2 = CnSiteList({"localhost", std::string(64 << 10, 'x') + ".test"});
  const std::string country2 = CnCountry({"127.0.0.0/8", "10.0.0.0/8"});
  files.Set("/sub", sub2);
  files.Set("/rules", rules2);
  files.Set("/geosite", site2);
  files.Set("/mmdb", country2);

  struct Case {
    std::string method;
    json data;
    std::string answer;  // the start of the reply
  };
  const std::vector<Case> failing = {
      {"updateExternalProvider", "sub", "write " + home.dir + "/providers/sub.yaml: "},
      {"updateExternalProvider", "r", "write " + home.dir + "/rules/r.yaml: "},
      {"sideLoadExternalProvider", json{{"providerName", "sub"}, {"data", sub2}}.dump(),
       "write " + home.dir + "/providers/sub.yaml: "},
      {"updateGeoData", R"({"geo-type":"GEOSITE","geo-name":"GeoSite.dat"})", "can't save GeoSite database file: "},
      {"updateGeoData", R"({"geo-type":"MMDB","geo-name":"Country.mmdb"})", "can't save MMDB database file: "},
      {"updateGeoData", R"({"geo-type":"ASN","geo-name":"ASN.mmdb"})", "can't save ASN database file: "},
  };
  for (const auto& c : failing) {
    const std::string reply = ReplyText(engine.Call(c.method, c.data));
    EXPECT_TRUE(reply.starts_with(c.answer) && reply.find(kDiskFull) != std::string::npos)
        << c.method << " " << c.data << ": " << reply;
  }
  // The controller's refresh of the databases in use (the site list).
  const auto refresh = Curl("-s -X POST -w \" %{http_code}\" http://" + controller + "/configs/geo");
  EXPECT_TRUE(refresh.second.find("can't save GeoSite database file: ") != std::string::npos &&
              refresh.second.find(kDiskFull) != std::string::npos && refresh.second.ends_with(" 500"))
      << refresh.second;
  // What writes nothing is answered as on any disk; a choice made through
  // the controller is in force whether its record in the cache file could
  // be written or not (a failure is logged).
  EXPECT_EQ(engine.Call("changeProxy", json{{"group-name", "G"}, {"proxy-name", "A"}}.dump()), "");
  EXPECT_EQ(choose("B"), std::make_pair(0, std::string("204")));
  EXPECT_EQ(engine.Call("validateConfig", home.dir + "/config.json"), "");
  EXPECT_EQ(engine.Call("updateConfig", R"({"mode":"global"})"), "");
  EXPECT_EQ(engine.Call("setupConfig", R"({"test-url":"","selected-map":{}})"), "");
  const auto delay = json::parse(ReplyText(engine.Call("asyncTestDelay", json{{"proxy-name", "A"}, {"test-url", files.Url("/")},
                                                                            {"timeout", 5000}}.dump())),
                                 nullptr, false);
  EXPECT_EQ(delay.value("name", ""), "A") << delay;
  EXPECT_EQ(counts(), (std::map<std::string, int>{{"r", 1}, {"sub", 2}}));
  EXPECT_EQ(engine.Call("getIsInit"), true);

  const auto after = HomeFiles(home.dir);
  for (const auto& [file, bytes] : before) {
    ASSERT_TRUE(after.contains(file)) << file << " is gone";
    EXPECT_TRUE(after.at(file) == bytes) << file << " changed: " << bytes.size() << " bytes, now " << after.at(file).size();
  }
  for (const auto& [file, bytes] : after) EXPECT_TRUE(before.contains(file)) << file << " was left behind";

  // Room again (the app's own action frees it): the next writes land.
  EXPECT_EQ(engine.Call("deleteFile", home.dir + "/filler"), "");
  EXPECT_EQ(engine.Call("updateExternalProvider", "sub"), "");
  EXPECT_EQ(engine.Call("updateExternalProvider", "r"), "");
  EXPECT_EQ(engine.Call("updateGeoData", R"({"geo-type":"GEOSITE","geo-name":"GeoSite.dat"})"), "");
  EXPECT_EQ(engine.Call("updateGeoData", R"({"geo-type":"MMDB","geo-name":"Country.mmdb"})"), "");
  for (const auto& [file, bytes] : std::map<std::string, std::string>{
           {"providers/sub.yaml", sub2}, {"rules/r.yaml", rules2}, {"GeoSite.dat", site2}, {"Country.mmdb", country2}})
    EXPECT_TRUE(ReadWhole(home.dir + "/" + file) == bytes) << file << " is not the new content";
  EXPECT_EQ(counts(), (std::map<std::string, int>{{"r", 1}, {"sub", 1}}));
  EXPECT_EQ(choose("C"), std::make_pair(0, std::string("204")));
  EXPECT_NE(CacheDump(home.dir + "/cache.db").find(" G\n C\n"), std::string::npos) << CacheDump(home.dir + "/cache.db");
  EXPECT_EQ(engine.Call("getIsInit"), true);
}

// The cache file opens on first use: on a disk already full it cannot, and
// the engine runs without it, saying why.
TEST(FullDiskHome, AnEngineWhoseDiskIsFullFromTheStartRunsWithoutItsCacheFile) {
  SmallDiskHome home("start");
  SKIP_WITHOUT_SMALL_DISK(home);
  DiskTestServer files;
  files.Set("/sub", "proxies:\n- {name: A, type: http, server: 127.0.0.1, port: 1}\n");
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  ASSERT_EQ(engine.Call("initKorvo", json{{"home-dir", home.dir}, {"version", 14}}.dump()), true);
  const json config{{"mode", "rule"},
                    {"proxy-providers", {{"sub", {{"type", "http"}, {"url", files.Url("/sub")}, {"interval", 3600},
                                                  {"path", "./providers/sub.yaml"}}}}},
                    {"proxy-groups", json::array({{{"name", "G"}, {"type", "select"}, {"use", {"sub"}}}})}};
  std::ofstream(home.dir + "/config.json") << config.dump();
  ASSERT_TRUE(FillDisk(home.disk));
  struct RemoveFiller {
    std::string path;
    ~RemoveFiller() { std::remove(path.c_str()); }
  } remove_filler{home.disk + "/filler"};

  EXPECT_EQ(engine.Call("setupConfig", R"({"test-url":"","selected-map":{}})"), "");
  ASSERT_EQ(engine.Call("getIsInit"), true) << "the engine ended: " << engine.Stdout() << engine.Stderr();
  EXPECT_TRUE(zentra::testing::WaitUntil([&] {
    return engine.Stdout().find("initial proxy provider sub error: write " + home.dir + "/providers/sub.yaml: " +
                                kDiskFull) != std::string::npos;
  })) << "the provider's failed first write: " << engine.Stdout();
  ASSERT_NE(ReplyText(engine.Call("getExternalProviders")).find("\"sub\""), std::string::npos);
  EXPECT_EQ(ReplyText(engine.Call("updateExternalProvider", "sub")).find("write " + home.dir + "/providers/sub.yaml: "), 0u);
  const std::string log = engine.Stdout();
  EXPECT_NE(log.find("[CacheFile] can't open cache file: "), std::string::npos) << log;
  EXPECT_NE(log.find(kDiskFull, log.find("[CacheFile] can't open cache file: ")), std::string::npos) << log;
  EXPECT_EQ(engine.Call("getIsInit"), true);
}

}  // namespace
}  // namespace core::testing
