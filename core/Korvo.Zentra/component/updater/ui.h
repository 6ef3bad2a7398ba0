#pragma once
// The web-UI updater: downloads the dashboard archive (zip or tar.gz),
// unpacks it into a scratch folder in the home directory, and only then
// empties the dashboard folder and moves the files in, dropping one wrapping
// top-level folder. Every entry is written beneath the scratch folder; links
// are skipped, and the archive's size, unpacked size and entry count are
// bounded before anything is written.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/coro/asio.h"
#include "common/coro/semaphore.h"
#include "common/errors/error.h"

namespace zentra::component::updater {

/// Largest dashboard archive downloaded.
inline constexpr std::size_t kMaxUIArchive = 64u << 20;
/// Largest total of the files an archive unpacks to, and most entries.
inline constexpr std::uint64_t kMaxUIUnpacked = 256ull << 20;
inline constexpr std::size_t kMaxUIEntries = 20000;

class UIUpdater {
 public:
  /// From the configuration's `external-ui`, `external-ui-url` and
  /// `external-ui-name`: the folder is the first resolved against the home
  /// directory ("ui" there when empty), with the name below it; a folder or
  /// name given allows the automatic download.
  UIUpdater(const std::string& external_ui, const std::string& url, const std::string& name);

  const std::string& Folder() const { return folder_; }
  const std::string& URL() const { return url_; }
  bool AutoDownload() const { return auto_download_; }

  /// Downloads when allowed and the folder is missing or empty; failures
  /// only reach the log.
  Task<void> AutoDownloadUI();
  /// Downloads and installs the archive whatever the folder holds.
  Task<Result<void>> DownloadUI();

 private:
  Task<Result<void>> Run();

  std::string url_, folder_;
  bool auto_download_ = false;
  common::coro::Semaphore mu_{1};
};

/// The updater of the configuration applied last (one is always there).
std::shared_ptr<UIUpdater> DefaultUIUpdater();
void SetDefaultUIUpdater(std::shared_ptr<UIUpdater> updater);

/// 0 unknown, 1 zip, 2 tar.gz, by the first bytes.
enum class CompressionType { Unknown = 0, Zip = 1, TarGz = 2 };
CompressionType DetectFileType(std::string_view bytes);
std::string_view String(CompressionType t);

/// Unpacks a zip or tar.gz held in `bytes` into the folder `dest`, which
/// must exist. Errors: "unknown or unsupported file type", "invalid file
/// path: %s", the bounds, the reader's and the file system's.
Result<void> Extract(std::string_view bytes, const std::string& dest);
/// Whether `path` lies at or below `dest`, lexically.
bool InDest(const std::string& path, const std::string& dest);
/// Removes what the folder holds; the folder stays. Its absence is an error.
Result<void> Cleanup(const std::string& folder);
/// Moves the entries of `src` (or of its one folder, when that is all it
/// holds) into `dst`, in name order, copying across file systems.
Result<void> MoveDir(const std::string& src, const std::string& dst);

}  // namespace zentra::component::updater
