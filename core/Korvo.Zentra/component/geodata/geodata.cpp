/*
 * Turns GeoSite and GeoIP rule texts into matchers and keeps the database files behind them
 * present and loadable. A rule text is parsed into a key, looked up in a cache and, on a miss,
 * built from the file by the configured loader; negation is wrapped around the cached matcher
 * afterwards. The Init functions download a missing file, verify what is there and replace it when
 * it does not load, each under its own lock. New files pass a check under a temporary name before
 * a rename puts them in place, after which caches or open databases made from the old file must be
 * dropped.
 */
#include "component/geodata/geodata.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/ranges.h>

#include "common/coro/wait.h"
#include "common/coro/worker.h"
#include "common/strings/strings.h"
#include "component/geodata/loader.h"
#include "component/geodata/slots.h"
#include "component/geodata/standard/standard.h"
#include "component/geodata/stored_group.h"
#include "component/http/http.h"
#include "component/mmdb/mmdb.h"
#include "component/resource/vehicle.h"
#include "config/config.h"
#include "constant/path.h"
#include "context/context.h"
#include "log/log.h"

namespace zentra::component::geodata {

namespace {

namespace strings = common::strings;
using std::chrono::seconds;

// The mutex guards each string on its own. Code that reads two settings in a row may see one from
// before a change and one from after it.
struct Settings {
  std::mutex mu;
  std::string loader = "memconservative";
  std::string matcher = "succinct";
  std::string geoip_url, geosite_url, mmdb_url, asn_url;
};
Settings& S() {
  // Allocated once and never freed, so threads still running while the process exits can keep
  // using it. The three caches below are held the same way.
  static Settings* s = new Settings;
  return *s;
}
std::atomic<bool> g_mode{false};
std::atomic<bool> g_geoip_on{false}, g_geosite_on{false}, g_asn_on{false};

// Verification state, each under its database's initialisation lock.
std::mutex g_site_mu, g_ip_mu, g_asn_mu;
bool g_site_verified = false, g_asn_verified = false;
// GeoIP has two possible files, so one number records which of them has been verified. Switching
// the mode therefore makes the next InitGeoIP verify again.
int g_ip_state = 0;  // 0 nothing, 1 GeoIP file, 2 country MMDB

using DomainListPtr = std::shared_ptr<const router::DomainList>;
// Holds the raw rules by list name, without attributes, so "cn" and "cn@ads" can share one read of
// the file.
StoredGroup<DomainListPtr>& ListCache() {
  static auto* c = new StoredGroup<DomainListPtr>;
  return *c;
}
// Holds built matchers by SiteQuery::Key, always in their plain form; "!cn" and "cn" use the same
// entry.
StoredGroup<router::DomainMatcherPtr>& SiteCache() {
  static auto* c = new StoredGroup<router::DomainMatcherPtr>;
  return *c;
}
StoredGroup<router::IPMatcherPtr>& IPCache() {
  static auto* c = new StoredGroup<router::IPMatcherPtr>;
  return *c;
}

// Takes a pointer to the member, so one locked read serves all the string settings. The copy is
// made before the lock is released.
std::string Get(std::string Settings::*field) {
  std::lock_guard lock(S().mu);
  return S().*field;
}
void Put(std::string Settings::*field, std::string v) {
  std::lock_guard lock(S().mu);
  S().*field = std::move(v);
}

// Links are not followed, so a dangling link counts as present. An error other than "no such
// file", such as a denied directory, also counts as present and so does not start a download.
bool Missing(const std::string& path) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  return ec ? ec == std::errc::no_such_file_or_directory : st.type() == std::filesystem::file_type::not_found;
}

// A file that is already gone counts as removed.
Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(Errorf("remove {}: {}", path, std::strerror(errno)));
  return {};
}

// The URL is taken by value because the coroutine may outlive the caller's string. The 90 seconds
// cover the request and the body together, so the context is cancelled only once the body has been
// read or the attempt has failed.
Task<Result<std::string>> Fetch(std::string url) {
  auto executor = co_await asio::this_coro::executor;
  auto [ctx, cancel] = context::WithTimeout(executor, context::Context::Background(), seconds(90));
  auto resp = co_await http::HttpRequest(ctx, url, "GET");
  if (!resp) {
    cancel();
    co_return Fail(resp.error());
  }
  const int code = (*resp)->StatusCode();
  if (code < 200 || code >= 300) {
    cancel();
    co_return Fail(Errorf("unexpected status: {}", (*resp)->Status()));
  }
  auto body = co_await (*resp)->ReadBody(kMaxDownload);
  cancel();
  co_return body;
}

// The list's matcher by the site-matcher setting.
Result<router::DomainMatcherPtr> BuildSite(const router::DomainList& list) {
  // The setting is read at build time. Changing it leaves matchers that are already cached as they
  // are until the cache is cleared.
  return SiteMatcher() == "mph" ? router::NewMphMatcherGroup(list) : router::NewSuccinctMatcherGroup(list);
}

struct SiteQuery {
  bool negate = false;
  std::string lower;  // the text after "!", lower-cased
  std::string list;
  std::vector<std::string> attrs;
  // Attributes keep the order in which they were written: "cn@a@b" gives "cn@a,b", while "cn@b@a"
  // gets an entry of its own.
  std::string Key() const { return attrs.empty() ? list : list + "@" + fmt::format("{}", fmt::join(attrs, ",")); }
};

// "!CN @ Ads" gives negate, list "cn" and attribute "ads". Blank attributes are dropped, so "cn@"
// gives the same key as "cn". Text that is empty, or that has nothing before the first "@", is an
// error.
Result<SiteQuery> ParseSite(std::string_view text) {
  SiteQuery q;
  if (text.empty()) return Fail(Error("country code could not be empty"));
  if (text.front() == '!') {
    q.negate = true;
    text.remove_prefix(1);
    if (text.empty()) return Fail(Error("country code could not be empty"));
  }
  q.lower = strings::Lower(text);
  auto parts = strings::Split(q.lower, '@');
  q.list = std::string(strings::Trim(parts[0]));
  for (std::size_t i = 1; i < parts.size(); ++i) {
    auto a = strings::Lower(strings::Trim(parts[i]));
    if (!a.empty()) q.attrs.push_back(std::move(a));
  }
  if (q.list.empty()) return Fail(Errorf("empty listname in rule: {}", q.lower));
  return q;
}

bool HasAttr(const router::Domain& d, const std::string& name) {
  for (const auto& a : d.attribute())
    if (strings::EqualFold(a.key(), name)) return true;
  return false;
}

// Two caches are nested: the outer one builds the matcher for list and attributes, and the inner
// one reads the list's rules. Failures of either come back through the outer result.
Result<router::DomainMatcherPtr> LoadSite(const SiteQuery& q) {
  auto shared = SiteCache().Do(q.Key(), [&]() -> Result<router::DomainMatcherPtr> {
    log::Infoln("Load GeoSite rule: {}", q.Key());
    auto records = ListCache().Do(q.list, [&]() -> Result<DomainListPtr> {
      auto loader = GetGeoDataLoader(LoaderName());
      if (!loader) return Fail(loader.error());
      auto list = loader->LoadGeoSite(q.list);
      if (!list) return Fail(list.error());
      return std::make_shared<const router::DomainList>(std::move(*list));
    });
    if (!records.result) return Fail(records.result.error());
    const router::DomainList& all = **records.result;
    if (q.attrs.empty()) {
      // Reached for text such as "cn@", which names no attribute after all; the whole list is
      // used.
      if (q.lower.find('@') != std::string::npos) log::Warnln("empty attribute list: {}", q.lower);
      return BuildSite(all);
    }
    router::DomainList kept;
    for (const auto& d : all) {
      bool every = true;
      // A rule must carry all the attributes asked for, so each further "@" narrows the list.
      for (const auto& a : q.attrs) every = every && HasAttr(d, a);
      if (every) *kept.Add() = d;
    }
    // A filter that leaves no rule only warns; a matcher is still built from the empty list.
    if (kept.empty()) log::Warnln("attribute match no rule: geosite: {}", q.lower);
    return BuildSite(kept);
  });
  return shared.result;
}

Result<router::IPMatcherPtr> LoadIP(const std::string& code) {
  auto shared = IPCache().Do(code, [&]() -> Result<router::IPMatcherPtr> {
    log::Infoln("Load GeoIP rule: {}", code);
    auto loader = GetGeoDataLoader(LoaderName());
    if (!loader) return Fail(loader.error());
    auto cidrs = loader->LoadGeoIP(code);
    if (!cidrs) return Fail(cidrs.error());
    return router::NewGeoIPMatcher(*cidrs);
  });
  // A caller that merely shared another caller's load stays quiet, so one failed load does not log
  // a warning for each waiter.
  if (!shared.result && !shared.shared) log::Warnln("Load GeoIP rule: {}", code);
  return shared.result;
}

// Downloads `url`, checks it and puts it at `path`; `refused` tells whether
// a failure was the check's.
Result<void> DownloadToPath(const std::string& url, const std::string& path,
                            const std::function<Result<void>(const std::string&)>& check, bool* refused = nullptr) {
  // A failed download returns before `refused` is touched, so the caller has to initialise it to
  // false.
  auto bytes = Download(url);
  if (!bytes) return Fail(bytes.error());
  // Starts as true so that a failed write or rename, where the check did not run or had passed, is
  // not taken for refused content.
  bool checked = true;
  auto checking = [&](const std::string& tmp) {
    auto c = check(tmp);
    checked = c.has_value();
    return c;
  };
  if (auto put = PutInPlace(path, *bytes, checking); !put) {
    if (refused != nullptr) *refused = !checked;
    return put;
  }
  // The path service remembers the name it now finds, so that the loaders
  // read the file written rather than a name that was removed.
  auto& paths = constant::GetPath();
  (void)paths.GeoIP();
  (void)paths.GeoSite();
  (void)paths.ASN();
  return {};
}

Result<void> CheckSiteFile(const std::string& path) {
  auto bytes = standard::ReadFile(path);
  if (!bytes) return Fail(bytes.error());
  return CheckGeoSiteBytes(*bytes);
}
Result<void> CheckIPFile(const std::string& path) {
  auto bytes = standard::ReadFile(path);
  if (!bytes) return Fail(bytes.error());
  return CheckGeoIPBytes(*bytes);
}

// Downloads a missing database. Content that fails its check is treated as
// a file that fails to verify: `invalid` warns, and one more download, checked
// as well, fails with `again` and its cause.
Result<void> DownloadMissing(const std::string& url, const std::string& path,
                             const std::function<Result<void>(const std::string&)>& check, std::string_view first,
                             const std::function<void(const Error&)>& invalid, std::string_view again) {
  bool refused = false;
  auto d = DownloadToPath(url, path, check, &refused);
  if (d) return {};
  // A transport or disk failure ends here. Only content that was refused earns the second attempt,
  // because that is the case in which a fresh copy may differ.
  if (!refused) return Fail(Errorf("{}: {}", first, d.error().Text()));
  invalid(d.error());
  if (auto retry = DownloadToPath(url, path, check); !retry) return Fail(Errorf("{}: {}", again, retry.error().Text()));
  return {};
}

// A geodata (.dat) file and what makes it usable.
struct DatFile {
  const char* file;  // in messages
  std::string (constant::Path::*path)() const;
  std::string (constant::Path::*name)() const;
  std::string (*url)();
  Result<void> (*check)(const std::string&);
  void (*clear)();
};

// Downloads the file when it is missing, and replaces it when it does not
// load; `verified` says whether it has loaded once already.
Result<void> EnsureDat(const DatFile& f, bool& verified) {
  auto& paths = constant::GetPath();
  if (Missing((paths.*f.path)())) {
    log::Infoln("Can't find {}, start download", f.file);
    const std::string fail = fmt::format("can't download {}", f.file);
    auto invalid = [&](const Error& e) { log::Warnln("{} invalid, remove and download: {}", f.file, e.Text()); };
    if (auto d = DownloadMissing(f.url(), (paths.*f.path)(), f.check, fail, invalid, fail); !d) return d;
    log::Infoln("Download {} finish", f.file);
    // Matchers built from a former file would otherwise go on answering, and the load below would
    // be served from them instead of testing the new file.
    f.clear();
    verified = false;
  }
  if (verified) return {};
  // Verifying means loading the cn entry with the configured loader, which is a fuller test than
  // the file's existence.
  if (auto v = Verify((paths.*f.name)()); !v) {
    log::Warnln("{} invalid, remove and download: {}", f.file, v.error().Text());
    if (auto r = RemoveFile((paths.*f.path)()); !r)
      return Fail(Errorf("can't remove invalid {}: {}", f.file, r.error().Text()));
    if (auto d = DownloadToPath(f.url(), (paths.*f.path)(), f.check); !d)
      return Fail(Errorf("can't download {}: {}", f.file, d.error().Text()));
    f.clear();
  }
  // Also reached after a replacement, without another Verify, because the downloaded file had to
  // pass f.check before it was put in place. Each failure above returns earlier and leaves the
  // flag false for the next call.
  verified = true;
  return {};
}

}  // namespace

void SetGeodataMode(bool on) { g_mode.store(on); }
bool GeodataMode() { return g_mode.load(); }
// "memc" is accepted as a short form. Other names are stored as given, and an unknown one can only
// fail later, when a loader is asked for.
void SetLoader(const std::string& name) { Put(&Settings::loader, name == "memc" ? "memconservative" : name); }
std::string LoaderName() { return Get(&Settings::loader); }
void SetSiteMatcher(const std::string& name) {
  // Anything but "mph" or "hybrid" falls back to "succinct", so an unknown name is not an error.
  Put(&Settings::matcher, name == "mph" || name == "hybrid" ? "mph" : "succinct");
}
std::string SiteMatcher() { return Get(&Settings::matcher); }
void SetGeoIpUrl(const std::string& url) { Put(&Settings::geoip_url, url); }
void SetGeoSiteUrl(const std::string& url) { Put(&Settings::geosite_url, url); }
void SetMmdbUrl(const std::string& url) { Put(&Settings::mmdb_url, url); }
void SetASNUrl(const std::string& url) { Put(&Settings::asn_url, url); }
std::string GeoIpUrl() { return Get(&Settings::geoip_url); }
std::string GeoSiteUrl() { return Get(&Settings::geosite_url); }
std::string MmdbUrl() { return Get(&Settings::mmdb_url); }
std::string ASNUrl() { return Get(&Settings::asn_url); }

bool GeoIpEnable() { return g_geoip_on.load(); }
bool GeoSiteEnable() { return g_geosite_on.load(); }
bool ASNEnable() { return g_asn_on.load(); }

// Blocks the calling thread until the coroutine has finished.
Result<std::string> Download(const std::string& url) { return common::coro::WaitOnPool(Fetch(url)); }

// Looks up the cn entry as a sample. A file that parses but has no such entry is refused too,
// which matches what Verify later loads.
Result<void> CheckGeoIPBytes(std::string_view bytes) {
  auto r = standard::FindIP(bytes, "cn");
  if (!r) return Fail(r.error());
  return {};
}

Result<void> CheckGeoSiteBytes(std::string_view bytes) {
  auto r = standard::FindSite(bytes, "cn");
  if (!r) return Fail(r.error());
  return {};
}

Result<void> CheckMMDBFile(const std::string& path) {
  if (!mmdb::Verify(path)) return Fail(Error("not a MaxMind DB file"));
  return {};
}

// On failure the file already at `path` stays as it was. The check is given the path of the
// temporary file, not the target, and must not rely on its name.
Result<void> PutInPlace(const std::string& path, std::string_view bytes,
                        const std::function<Result<void>(const std::string&)>& check) {
  const std::filesystem::path target(path);
  std::random_device rd;
  const std::string tmp =
      (target.parent_path() / ("." + target.filename().string() + ".new-" + std::to_string(rd()))).string();
  if (auto w = resource::SafeWrite(tmp, bytes, 0644); !w) return w;
  if (auto c = check(tmp); !c) {
    (void)RemoveFile(tmp);
    return c;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved at once, since the unlink that follows may overwrite errno.
    const int err = errno;
    (void)RemoveFile(tmp);
    return Fail(Errorf("rename {}: {}", path, std::strerror(err)));
  }
  return {};
}

Result<void> InitGeoSite() {
  // The flag records that the database is wanted and stays on even when the steps below fail. The
  // lock is held through a download, so a second caller waits and then finds the work done.
  g_geosite_on.store(true);
  std::lock_guard lock(g_site_mu);
  return EnsureDat({"GeoSite.dat", &constant::Path::GeoSite, &constant::Path::GeoSiteFileName, GeoSiteUrl,
                    CheckSiteFile, ClearGeoSiteCache},
                   g_site_verified);
}

Result<void> InitGeoIP() {
  g_geoip_on.store(true);
  std::lock_guard lock(g_ip_mu);
  auto& paths = constant::GetPath();
  if (GeodataMode()) {
    // EnsureDat works on a bool, so the state is translated in and out. On failure a state of 1 is
    // taken back, while a 2 from the country database is left standing.
    bool verified = g_ip_state == 1;
    auto r = EnsureDat({"GeoIP.dat", &constant::Path::GeoIP, &constant::Path::GeoIPFileName, GeoIpUrl, CheckIPFile,
                        ClearGeoIPCache},
                       verified);
    if (verified) g_ip_state = 1;
    else if (g_ip_state == 1) g_ip_state = 0;
    return r;
  }
  if (Missing(paths.MMDB())) {
    log::Infoln("Can't find MMDB, start download");
    auto invalid = [](const Error&) { log::Warnln("MMDB invalid, remove and download"); };
    if (auto d = DownloadMissing(MmdbUrl(), paths.MMDB(), CheckMMDBFile, "can't download MMDB", invalid,
                                 "can't download MMDB");
        !d)
      return d;
    // Lets the reader pick up the new file. A state of 2 may stay, because the download has
    // already passed the same verification.
    mmdb::ReloadIP();
  }
  if (g_ip_state != 2) {
    if (!mmdb::Verify(paths.MMDB())) {
      log::Warnln("MMDB invalid, remove and download");
      if (auto r = RemoveFile(paths.MMDB()); !r) return Fail(Errorf("can't remove invalid MMDB: {}", r.error().Text()));
      if (auto d = DownloadToPath(MmdbUrl(), paths.MMDB(), CheckMMDBFile); !d)
        return Fail(Errorf("can't download MMDB: {}", d.error().Text()));
      mmdb::ReloadIP();
    }
    g_ip_state = 2;
  }
  return {};
}

Result<void> InitASN() {
  g_asn_on.store(true);
  std::lock_guard lock(g_asn_mu);
  auto& paths = constant::GetPath();
  if (Missing(paths.ASN())) {
    log::Infoln("Can't find ASN.mmdb, start download");
    auto invalid = [](const Error&) { log::Warnln("ASN invalid, remove and download"); };
    if (auto d = DownloadMissing(ASNUrl(), paths.ASN(), CheckMMDBFile, "can't download ASN.mmdb", invalid,
                                 "can't download ASN");
        !d)
      return d;
    log::Infoln("Download ASN.mmdb finish");
    mmdb::ReloadASN();
    g_asn_verified = false;
  }
  // Verification opens the file, so it is done once per file; the flag was cleared above if the
  // file has just been downloaded.
  if (!g_asn_verified && !mmdb::Verify(paths.ASN())) {
    log::Warnln("ASN invalid, remove and download");
    if (auto r = RemoveFile(paths.ASN()); !r) return Fail(Errorf("can't remove invalid ASN: {}", r.error().Text()));
    if (auto d = DownloadToPath(ASNUrl(), paths.ASN(), CheckMMDBFile); !d)
      return Fail(Errorf("can't download ASN: {}", d.error().Text()));
    mmdb::ReloadASN();
  }
  g_asn_verified = true;
  return {};
}

// Accepts only the two names the path service currently reports. The load goes through the matcher
// cache, so callers that replaced a file must clear that cache first.
Result<void> Verify(const std::string& filename) {
  auto& paths = constant::GetPath();
  if (filename == paths.GeoSiteFileName()) {
    auto m = LoadGeoSiteMatcher("CN");
    if (!m) return Fail(m.error());
    return {};
  }
  if (filename == paths.GeoIPFileName()) {
    auto m = LoadGeoIPMatcher("CN");
    if (!m) return Fail(m.error());
    return {};
  }
  return Fail(Error("not support name"));
}

// Waits for the file to be read when the matcher is not cached yet; PeekGeoSiteMatcher is the
// variant that does not wait. The negating wrapper is made per call and is not cached.
Result<router::DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view text) {
  auto q = ParseSite(text);
  if (!q) return Fail(q.error());
  auto m = LoadSite(*q);
  if (!m) return Fail(m.error());
  return q->negate ? router::NewNotDomainMatcherGroup(*m) : *m;
}

Result<router::IPMatcherPtr> LoadGeoIPMatcher(std::string_view text) {
  if (text.empty()) return Fail(Error("country code could not be empty"));
  const bool negate = text.front() == '!';
  if (negate) text.remove_prefix(1);
  auto m = LoadIP(strings::Lower(text));
  if (!m) return Fail(m.error());
  return negate ? router::NewNotIpMatcherGroup(*m) : *m;
}

// Returns null both for text that does not parse and for a matcher that is not ready, so the
// caller cannot tell the two apart. In the second case a load is started in the background and a
// later call can find its result.
router::DomainMatcherPtr PeekGeoSiteMatcher(std::string_view text) {
  auto q = ParseSite(text);
  if (!q) return nullptr;
  const std::string key = q->Key();
  auto stored = SiteCache().Peek(key);
  if (!stored) {
    // Without this test, each call made while a load is under way would queue another one. The
    // query is copied into the task because `text` may be gone by the time it runs.
    if (!SiteCache().Holds(key))
      asio::post(common::coro::WorkerPool(), [q = *q] { (void)LoadSite(q); });
    return nullptr;
  }
  return q->negate ? router::NewNotDomainMatcherGroup(*stored) : *stored;
}

router::IPMatcherPtr PeekGeoIPMatcher(std::string_view text) {
  if (text.empty()) return nullptr;
  const bool negate = text.front() == '!';
  if (negate) text.remove_prefix(1);
  std::string code = strings::Lower(text);
  auto stored = IPCache().Peek(code);
  if (!stored) {
    if (!IPCache().Holds(code)) asio::post(common::coro::WorkerPool(), [code] { (void)LoadIP(code); });
    return nullptr;
  }
  return negate ? router::NewNotIpMatcherGroup(*stored) : *stored;
}

// Both levels have to go: with the lists kept, a matcher would be rebuilt from the old file's
// rules.
void ClearGeoSiteCache() {
  ListCache().Reset();
  SiteCache().Reset();
}

void ClearGeoIPCache() { IPCache().Reset(); }

// Must run before anything goes through the slot. The function it stores changes settings only; it
// neither starts a download nor clears a cache.
void Install() {
  slots::Set.Fill([](const config::GeoXUrl& urls, bool mode, const std::string& loader, const std::string& matcher) {
    SetGeoIpUrl(urls.GeoIp);
    SetGeoSiteUrl(urls.GeoSite);
    SetMmdbUrl(urls.Mmdb);
    SetASNUrl(urls.ASN);
    SetGeodataMode(mode);
    SetLoader(loader);
    SetSiteMatcher(matcher);
  });
}

}  // namespace zentra::component::geodata
