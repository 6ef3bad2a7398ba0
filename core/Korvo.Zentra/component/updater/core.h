#pragma once
// The engine self-updater: looks up the latest version of a release channel
// on the release source the user configured, downloads the package for this
// system, unpacks it beside the executable, checks that it is an executable
// of this platform, keeps a backup of the running one and puts the new one
// in its place (a temporary file renamed over it). It restarts nothing.
//
// The release source is a start-up setting: ZENTRA_RELEASE_URL, an https
// base URL onto which the channel paths are appended, and optionally
// ZENTRA_RELEASE_FINGERPRINT, the SHA-256 pin of the host's certificate;
// without a pin the host must chain to the compiled-in roots alone.

#include <cstddef>
#include <string>

#include "common/coro/asio.h"
#include "common/coro/semaphore.h"
#include "common/errors/error.h"

#include <sys/types.h>

namespace zentra::component::updater {

/// A package of this size or more is refused.
inline constexpr std::size_t kMaxPackage = 32u << 20;
/// Most bytes a package may unpack to.
inline constexpr std::size_t kMaxUnpackedExecutable = 256u << 20;
/// Most bytes of a version file.
inline constexpr std::size_t kMaxVersionText = 64;

inline constexpr const char* kReleaseURLSetting = "ZENTRA_RELEASE_URL";
inline constexpr const char* kReleaseFingerprintSetting = "ZENTRA_RELEASE_FINGERPRINT";

/// "halvex-<os>-<arch>-<level>" of this build.
std::string CoreBaseName();

/// The program that gives a copied executable an ad-hoc signature
/// ("--sign", "-", path); empty (as on Linux) skips the step.
void SetSignProgram(std::string path);
std::string SignProgram();

class CoreUpdater {
 public:
  /// Replaces the executable at `exe` with the latest build of `channel`
  /// ("release", "alpha", else chosen by the running version). Without
  /// `force`, the running version being the latest is an error.
  Task<Result<void>> Update(std::string exe, std::string channel, bool force);

 private:
  common::coro::Semaphore mu_{1};
};

/// The process-wide updater.
CoreUpdater& DefaultCoreUpdater();

/// The unpacking step of an update: a ".zip" or ".gz" package at
/// `package_path` is unpacked into `update_dir` under the name it stores,
/// giving files `mode`; a file it unpacks as `new_exe` must be an executable
/// of this platform. One that unpacks under another name is no error here:
/// the replacement then has no source.
Result<void> UnpackPackage(const std::string& update_dir, const std::string& package_path, mode_t mode,
                           const std::string& new_exe);

/// Whether the file starts as an executable of this platform.
Result<void> CheckPlatformExecutable(const std::string& path);

}  // namespace zentra::component::updater
