#pragma once

// Launch at login kept as one entry file that the session reads at login
// (an autostart entry, a login agent): present means on. Each operating
// system's form gives the file's place and content.

#include <string>

#include "app/common/platform.h"

namespace app::common {

class EntryFileAutoLaunch : public AutoLaunch {
 public:
  EntryFileAutoLaunch(std::string path, std::string content) : path_(std::move(path)), content_(std::move(content)) {}

  const std::string& path() const { return path_; }
  /// The entry file exists.
  bool isEnabled() const override;
  /// Writes the entry whole (missing folders made) or removes it; false, after logging why, when that fails.
  bool setEnabled(bool enabled) override;

 private:
  std::string path_;
  std::string content_;
};

}  // namespace app::common
