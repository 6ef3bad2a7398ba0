#pragma once
// The content sources of proxy and rule providers: a local file, or a URL
// whose downloads are kept in a local file; and the safe way to write such a
// file.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "constant/provider/interface.h"

namespace zentra::component::resource {

using constant::provider::Vehicle;
using constant::provider::VehiclePtr;
using constant::provider::VehicleType;
using common::utils::HashType;

/// The most a content source may hold when its owner gives no bound.
inline constexpr std::int64_t kDefaultSizeLimit = std::int64_t{64} << 20;

/// Writes `bytes` to `path` through a temporary file in the same directory
/// renamed into place, so that a failed write never replaces a good file.
/// Missing parent directories are made (0755); the file gets `mode` before the
/// umask.
Result<void> SafeWrite(const std::string& path, std::string_view bytes, unsigned mode = 0666);

/// The content of the regular file at `path`; more than `limit` bytes fail.
Result<std::string> ReadFileBounded(const std::string& path, std::int64_t limit = kDefaultSizeLimit);

/// A file on disk as a content source.
class FileVehicle final : public Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return {}; }
  /// The whole file and its MD5; `held` plays no part.
  Task<Result<Content>> Read(context::Context ctx, HashType held) override;
  VehicleType Type() const override { return VehicleType::File; }
  std::string Url() const override { return {}; }
  Result<void> Write(std::string_view bytes) override { return SafeWrite(path_, bytes); }

 private:
  std::string path_;
};

}  // namespace zentra::component::resource
