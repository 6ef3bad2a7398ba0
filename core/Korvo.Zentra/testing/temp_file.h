#pragma once
// Files of a test's own under /tmp, made with the text it gives.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zentra::testing {

/// Replaces the content of the file at `path` with `text`.
inline void WriteFile(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!whole) throw std::runtime_error("cannot write " + path);
}

/// A new file holding `text`, named after `prefix`; its path. The caller
/// removes it.
inline std::string TempFileWith(std::string_view text, std::string prefix = "/tmp/zentra-test-") {
  std::string path = prefix + "XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("cannot make " + path);
  ::close(fd);
  WriteFile(path, text);
  return path;
}

}  // namespace zentra::testing
