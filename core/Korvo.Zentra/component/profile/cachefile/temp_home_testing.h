#pragma once
// Test helper: a fresh directory, removed with everything in it when the
// object goes; as a home directory, `File` is where its cache file lies.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "component/profile/cachefile/cachefile.h"

namespace zentra::component::profile::cachefile::testing {

struct TempHome {
  std::filesystem::path dir;
  explicit TempHome(const std::string& prefix = "quarn") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~TempHome() { std::filesystem::remove_all(dir); }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  std::string File() const { return (dir / kFileName).string(); }
};

}  // namespace zentra::component::profile::cachefile::testing
