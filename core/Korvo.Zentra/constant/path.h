#pragma once
// The engine's home directory and the paths the configuration may name.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace zentra::constant {

/// Detail of the error for a path outside the home directory and SAFE_PATHS.
struct ErrNotSafePath {
  std::string Path;
  std::vector<std::string> SafePaths;  // home directory first
};

/// What the home directory and safe paths are made from at start-up.
struct PathEnv {
  std::optional<std::string> user_home;  // none when the system cannot tell
  std::string working_dir;
  std::optional<std::string> skip_safe_path_check;
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> safe_paths;

  /// The values of this process.
  static PathEnv FromProcess();
};

class Path {
 public:
  Path(std::string home_dir, std::vector<std::string> safe_paths, bool allow_unsafe_path);
  /// The start-up rules: home under ".config/halvex" (or XDG_CONFIG_HOME when
  /// that does not exist), SAFE_PATHS split at ':', SKIP_SAFE_PATH_CHECK.
  static Path FromEnv(const PathEnv& env);

  const std::string& HomeDir() const { return home_dir_; }
  /// Replaces the home directory; the safe-path list and flag stay.
  void SetHomeDir(std::string dir) { home_dir_ = std::move(dir); }
  const std::vector<std::string>& SafePaths() const { return safe_paths_; }
  /// Whether the safe-path check is switched off (SKIP_SAFE_PATH_CHECK).
  bool AllowsUnsafePath() const { return allow_unsafe_path_; }

  /// Absolute paths unchanged; others joined to the home directory, cleaned.
  std::string Resolve(std::string_view path) const;
  /// Inside the home directory or a SAFE_PATHS entry (lexically; links are
  /// not followed), or anything when the check is switched off.
  bool IsSafePath(std::string_view path) const;
  /// The refusal error, carrying an `constant::ErrNotSafePath` detail.
  Error ErrNotSafePath(std::string_view path) const;

  /// home/prefix/<md5 of data in hex>: the cached copy of a fetched provider.
  std::string GetPathByHash(std::string_view prefix, std::string_view data) const;

  // Geodata look-ups in the home directory (names matched ignoring case);
  // empty when the directory cannot be listed.
  std::string MMDB() const;
  std::string ASN() const;
  std::string GeoIP() const;
  std::string GeoSite() const;
  const std::string& Config() const { return config_file_; }

  // The database file names last found (or their initial names).
  std::string GeoIPFileName() const;
  std::string GeoSiteFileName() const;
  std::string ASNFileName() const;

 private:
  // The first non-directory entry named like one of `names`, or none; an
  // unlistable home directory gives an error.
  std::optional<std::optional<std::string>> Find(std::initializer_list<std::string_view> names) const;
  // Looks up `names`: a found name is remembered; otherwise the fallback name
  // (or, without one, the remembered name) is joined to the home directory.
  std::string Lookup(std::initializer_list<std::string_view> names, std::string& remembered,
                     std::optional<std::string_view> fallback) const;

  std::string home_dir_;
  std::string config_file_ = "config.yaml";
  bool allow_unsafe_path_ = false;
  std::vector<std::string> safe_paths_;

  mutable std::mutex names_mu_;
  mutable std::string geoip_file_name_ = "GeoIP.dat";
  mutable std::string geosite_file_name_ = "GeoSite.dat";
  mutable std::string asn_file_name_ = "ASN.mmdb";
};

/// The process-wide path object, made from the environment at first use.
Path& GetPath();

/// Lexical path helpers with the engine's cleaning rules.
std::string CleanPath(std::string_view path);
std::string JoinPath(std::initializer_list<std::string_view> parts);
/// A non-empty relative path whose ".." components never climb above it.
bool IsLocal(std::string_view path);

}  // namespace zentra::constant
