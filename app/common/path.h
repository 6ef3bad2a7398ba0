#pragma once

// Where the app and the engine keep their files.

#include <string>
#include <string_view>

#include "app/common/base/result.h"

namespace app::common {

/// A path, or why it cannot be named.
using PathResult = Result<std::string>;

/// Whether `name` may become one file-name part: it matches [A-Za-z0-9._-]+ and holds no "..".
bool isSafePathName(std::string_view name);

/// The standard directories the paths are built from.
struct AppDirs {
  std::string applicationSupport;  // the app's application-support directory; home of the engine
  std::string downloads;
  std::string executableDir;  // symbolic links resolved
};

/// Names every file and directory of the app. Profile ids and provider kinds
/// are taken only when `isSafePathName` accepts them.
class AppPath {
 public:
  explicit AppPath(AppDirs dirs) : dirs_(std::move(dirs)) {}
  /// The directories the platform names for this app.
  static AppDirs systemDirs();

  PathResult homeDirPath() const;
  PathResult profilesPath() const;
  /// profiles/<id>.yaml
  PathResult getProfilePath(std::string_view id) const;
  /// profiles/providers
  PathResult getProvidersRootPath() const;
  /// profiles/providers/<id>
  PathResult getProvidersDirPath(std::string_view id) const;
  /// profiles/providers/<id>/<kind>/<md5 of url, lower-case hex>; kind is "proxies" or "rules".
  PathResult getProvidersFilePath(std::string_view id, std::string_view kind, std::string_view url) const;
  /// home/config.json
  PathResult configFilePath() const;
  /// home/temp/validate<fresh id>.yaml, a new name at every call.
  PathResult validateFilePath() const;
  /// home/QuarnCore.lock
  PathResult lockFilePath() const;
  PathResult downloadDirPath() const;

  std::string executableDirPath() const { return dirs_.executableDir; }
  std::string executableExtension() const { return ""; }
  /// The engine executable beside the app's own.
  std::string corePath() const { return executableDirPath() + "/QuarnCore" + executableExtension(); }

 private:
  AppDirs dirs_;
};

/// The process-wide paths over `AppPath::systemDirs()`.
const AppPath& appPath();

}  // namespace app::common
