/*
 * Builds paths by joining fixed names and checked identifiers onto the platform's directories; it
 * creates no file or folder. An error from a lower step passes through `under` unchanged, so a
 * caller has one result to test. Ids and kinds go through `safeName` before they are joined, while
 * a URL enters a path only as its MD5 text.
 */
#include "app/common/path.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStandardPaths>

#include <filesystem>

#include "app/common/string.h"
#include "app/common/utils.h"

namespace app::common {
namespace {

// Plain concatenation without normalising. An empty `a` would turn "b" into the absolute "/b";
// `homeDirPath` stops an empty directory before it gets here.
std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  out += '/';
  out += b;
  return out;
}

PathResult safeName(std::string_view what, std::string_view name) {
  if (!isSafePathName(name)) return fail("invalid " + std::string(what) + " \"" + std::string(name) + "\"");
  return std::string(name);
}

// `base` joined with `part`, or the error of `base`.
PathResult under(PathResult base, std::string_view part) {
  if (!base) return base;
  return join(*base, part);
}

}  // namespace

bool isSafePathName(std::string_view name) {
  // Two dots in a row are refused anywhere in the name, so "a..b" fails as well as "..".
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    // Spelled-out ASCII ranges do not depend on the locale, and every byte of a non-ASCII letter
    // falls outside them.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

AppDirs AppPath::systemDirs() {
  AppDirs dirs;
  dirs.applicationSupport = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString();
  dirs.downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation).toStdString();
  // Qt needs an application object to name the executable. Without one the process link is
  // resolved instead, and the error code turns a failure into an empty path rather than an
  // exception.
  if (QCoreApplication::instance() != nullptr) {
    dirs.executableDir = QFileInfo(QCoreApplication::applicationFilePath()).canonicalPath().toStdString();
  } else {
    std::error_code ec;
    dirs.executableDir = std::filesystem::canonical("/proc/self/exe", ec).parent_path().string();
  }
  return dirs;
}

PathResult AppPath::homeDirPath() const {
  if (dirs_.applicationSupport.empty()) return fail("the application-support directory is unknown");
  return dirs_.applicationSupport;
}

PathResult AppPath::profilesPath() const {
  return under(homeDirPath(), "profiles");
}

PathResult AppPath::getProfilePath(std::string_view id) const {
  auto name = safeName("profile id", id);
  if (!name) return name;
  return under(profilesPath(), *name + ".yaml");
}

PathResult AppPath::getProvidersRootPath() const {
  return under(profilesPath(), "providers");
}

PathResult AppPath::getProvidersDirPath(std::string_view id) const {
  auto name = safeName("profile id", id);
  if (!name) return name;
  return under(getProvidersRootPath(), *name);
}

PathResult AppPath::getProvidersFilePath(std::string_view id, std::string_view kind, std::string_view url) const {
  // The kind is checked before the id, so when both are bad the error names the kind.
  auto k = safeName("provider kind", kind);
  if (!k) return k;
  return under(under(getProvidersDirPath(id), *k), toMd5(url));
}

PathResult AppPath::configFilePath() const {
  return under(homeDirPath(), "config.json");
}

PathResult AppPath::validateFilePath() const {
  return under(under(homeDirPath(), "temp"), "validate" + utils().id() + ".yaml");
}

PathResult AppPath::lockFilePath() const {
  return under(homeDirPath(), "QuarnCore.lock");
}

PathResult AppPath::downloadDirPath() const {
  if (dirs_.downloads.empty()) return fail("the downloads directory is unknown");
  return dirs_.downloads;
}

const AppPath& appPath() {
  // Built at the first call and kept: the directories are read once, and whether an application
  // object exists at that moment decides how the executable is found.
  static const AppPath instance(AppPath::systemDirs());
  return instance;
}

}  // namespace app::common
