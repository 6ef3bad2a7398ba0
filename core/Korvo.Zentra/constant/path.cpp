/*
 * Works out the engine's home directory, resolves configured paths against it, and decides whether
 * a path lies inside an allowed directory. Path checks are purely textual: a path is cleaned,
 * expressed relative to an allowed directory, and accepted if the result never climbs out. Geodata
 * look-ups do read the directory, and remember the file name they found under a mutex. GetPath
 * builds the shared object from the environment on first use.
 */
#include "constant/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/strings/strings.h"
#include "common/utils/hash.h"
#include "common/utils/parse_bool.h"
#include "common/utils/ranges.h"

namespace zentra::constant {

namespace {

// Splits at slashes and drops empty pieces, so "/a//b/" gives "a" and "b". The views point into
// the argument, which must outlive them.
std::vector<std::string_view> Components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string Joined(const std::vector<std::string_view>& parts, bool rooted) {
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// The lexical path from base to target, or none when it cannot be formed.
std::optional<std::string> Rel(std::string_view base_path, std::string_view target_path) {
  // These strings own the text that the component views below refer to, so they must live until
  // Joined returns.
  std::string base = CleanPath(base_path), target = CleanPath(target_path);
  if (base == target) return ".";
  // "." means no components at all. Left in place it would count as one directory and add a
  // needless "..".
  if (base == ".") base.clear();
  bool base_rooted = !base.empty() && base[0] == '/';
  bool target_rooted = !target.empty() && target[0] == '/';
  if (base_rooted != target_rooted) return std::nullopt;
  auto b = Components(base), t = Components(target);
  std::size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  // A ".." left over in the base names an unknown directory, so there is no way to write the path
  // back down from it.
  if (common < b.size() && b[common] == "..") return std::nullopt;
  // One ".." climbs out of each base component that is not shared. From "/home/u/.config" to
  // "/home/u/x/y" two are shared and one is left, giving "../x/y".
  std::vector<std::string_view> out(b.size() - common, "..");
  out.insert(out.end(), t.begin() + static_cast<std::ptrdiff_t>(common), t.end());
  return Joined(out, false);
}



std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> out;
  for (auto part : Components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." cancels the component before it; at the root it vanishes, and in a relative path it
      // is kept. So "/a/../../b" becomes "/b", but "a/../../b" becomes "../b".
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!rooted) out.push_back("..");
      continue;
    }
    out.push_back(part);
  }
  return Joined(out, rooted);
}

bool IsLocal(std::string_view path) {
  if (path.empty() || path[0] == '/') return false;
  std::string c = CleanPath(path);
  // The slash in the prefix matters: a file named "..a" is still local.
  return c != ".." && !c.starts_with("../");
}

// Empty parts are skipped, and a later part with a leading slash does not restart the path:
// "/home" and "/etc" give "/home/etc". With nothing to join the result is empty, not ".".
std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return joined.empty() ? "" : CleanPath(joined);
}

PathEnv PathEnv::FromProcess() {
  PathEnv env;
  // An empty HOME counts as none, so FromEnv falls back to the working directory.
  if (auto home = Env("HOME"); home && !home->empty()) env.user_home = home;
  std::error_code ec;
  env.working_dir = std::filesystem::current_path(ec).string();
  env.skip_safe_path_check = Env("SKIP_SAFE_PATH_CHECK");
  env.xdg_config_home = Env("XDG_CONFIG_HOME");
  env.safe_paths = Env("SAFE_PATHS");
  return env;
}

Path::Path(std::string home_dir, std::vector<std::string> safe_paths, bool allow_unsafe_path)
    : home_dir_(std::move(home_dir)), allow_unsafe_path_(allow_unsafe_path), safe_paths_(std::move(safe_paths)) {}

Path Path::FromEnv(const PathEnv& env) {
  std::string base = env.user_home ? *env.user_home : env.working_dir;
  // A value that does not parse as a boolean leaves the check on.
  bool allow_unsafe = env.skip_safe_path_check && common::utils::ParseBool(*env.skip_safe_path_check).value_or(false);
  std::string home = JoinPath({base, ".config", "halvex"});
  struct stat st;
  if (::stat(home.c_str(), &st) != 0 && env.xdg_config_home) home = JoinPath({*env.xdg_config_home, "halvex"});
  std::vector<std::string> safe;
  if (env.safe_paths && !env.safe_paths->empty()) {
    std::string_view rest = *env.safe_paths;
    // The piece is stored before the end test, so the last entry is not lost. "/a::/b" yields "/a"
    // and "/b", the empty middle one being skipped.
    while (true) {
      auto i = rest.find(':');
      auto piece = common::strings::Trim(rest.substr(0, i));
      if (!piece.empty()) safe.emplace_back(piece);
      if (i == std::string_view::npos) break;
      rest.remove_prefix(i + 1);
    }
  }
  return Path(std::move(home), std::move(safe), allow_unsafe);
}

std::string Path::Resolve(std::string_view path) const {
  // An absolute path is returned uncleaned; IsSafePath relies on Rel to clean it.
  if (!path.empty() && path[0] == '/') return std::string(path);
  return JoinPath({home_dir_, path});
}

bool Path::IsSafePath(std::string_view path) const {
  if (allow_unsafe_path_) return true;
  std::string target = Resolve(path);
  // Comparison goes by whole components, not by text prefix: for the directory "/home/u", the
  // target "/home/ux" becomes "../ux" and is refused.
  auto inside = [&](std::string_view dir) {
    auto rel = Rel(dir, target);
    return rel && IsLocal(*rel);
  };
  return inside(home_dir_) || std::any_of(safe_paths_.begin(), safe_paths_.end(), inside);
}

Error Path::ErrNotSafePath(std::string_view path) const {
  constant::ErrNotSafePath detail{std::string(path), {home_dir_}};
  detail.SafePaths.insert(detail.SafePaths.end(), safe_paths_.begin(), safe_paths_.end());
  std::string text = fmt::format("path is not subpath of home directory or SAFE_PATHS: {} \n allowed paths: [{}]",
                                 path, fmt::join(detail.SafePaths, " "));
  return Error::WithDetail(std::move(text), std::move(detail));
}

std::string Path::GetPathByHash(std::string_view prefix, std::string_view data) const {
  return JoinPath({home_dir_, prefix, common::utils::HashType::Of(data).String()});
}

std::optional<std::optional<std::string>> Path::Find(std::initializer_list<std::string_view> names) const {
  std::error_code ec;
  // An empty home directory means the current one.
  std::filesystem::directory_iterator it(home_dir_.empty() ? "." : home_dir_, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> found;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    // A real directory is passed over, but a symbolic link stays a candidate even when it leads to
    // a directory.
    if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
    auto name = it->path().filename().string();
    if (std::any_of(names.begin(), names.end(), [&](std::string_view n) { return common::strings::EqualFold(name, n); }))
      found.push_back(std::move(name));
  }
  // The outer value is set and the inner one empty: the listing worked but nothing matched. Lookup
  // treats this differently from a listing that failed.
  if (found.empty()) return std::optional<std::string>();
  // Directory iteration has no fixed order, so taking the smallest name keeps the choice stable
  // when several match.
  return *std::min_element(found.begin(), found.end());  // the first in a listing sorted by name
}

std::string Path::Lookup(std::initializer_list<std::string_view> names, std::string& remembered,
                         std::optional<std::string_view> fallback) const {
  auto f = Find(names);
  if (!f) return "";
  // Taken only after the directory scan, so the name getters do not wait on disk access. It guards
  // the remembered name.
  std::lock_guard lock(names_mu_);
  // Only a real find updates the remembered name; using the fallback leaves it as it was.
  if (*f) remembered = **f;
  else if (fallback) return JoinPath({home_dir_, *fallback});
  return JoinPath({home_dir_, remembered});
}

std::string Path::MMDB() const {
  // Shares its remembered name with GeoIP, so GeoIPFileName reports whichever of the two found a
  // file last.
  return Lookup({"Country.mmdb", "geoip.db", "geoip.zentradb"}, geoip_file_name_, "geoip.zentradb");
}
// Without a fallback, a miss returns the name last found, which starts as "ASN.mmdb".
std::string Path::ASN() const { return Lookup({"ASN.mmdb"}, asn_file_name_, std::nullopt); }
std::string Path::GeoIP() const { return Lookup({"GeoIP.dat"}, geoip_file_name_, "GeoIP.dat"); }
std::string Path::GeoSite() const { return Lookup({"GeoSite.dat"}, geosite_file_name_, "GeoSite.dat"); }

std::string Path::GeoIPFileName() const {
  std::lock_guard lock(names_mu_);
  return geoip_file_name_;
}
std::string Path::GeoSiteFileName() const {
  std::lock_guard lock(names_mu_);
  return geosite_file_name_;
}
std::string Path::ASNFileName() const {
  std::lock_guard lock(names_mu_);
  return asn_file_name_;
}

Path& GetPath() {
  // Never deleted, so the reference stays valid even for code that runs during static destruction.
  static Path* path = new Path(Path::FromEnv(PathEnv::FromProcess()));
  return *path;
}

}  // namespace zentra::constant
