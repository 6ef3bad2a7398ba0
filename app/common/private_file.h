#pragma once

// Files of the app that hold what matters (profiles, the engine
// configuration, validation copies): written whole to a temporary file in the
// same directory and renamed into place, readable by the user only, inside
// directories only the user can enter.

#include <QByteArray>

#include <string>

namespace app::common {

/// Writes `bytes` to `path`: a temporary file beside it (mode 0600), synced,
/// then renamed over the old file, so a reader sees the old content or the
/// new, never a part. `privateRoot` (the home directory) and every directory
/// between it and the file are made 0700 where missing, and `privateRoot` is
/// narrowed to 0700 when it is wider. The error text, empty on success.
std::string writePrivateFile(const std::string& path, const QByteArray& bytes, const std::string& privateRoot);

}  // namespace app::common
