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
#include "component/http/http.h"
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
/// Missing parent directories are made (0755); a file that exists keeps its
/// mode, a new one gets `mode` before the umask.
Result<void> SafeWrite(const std::string& path, std::string_view bytes, unsigned mode = 0666);
/// The mode of downloaded copies: proxy lists carry the servers' passwords.
inline constexpr unsigned kDownloadMode = 0600;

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

/// Whether downloads use entity tags (the configuration's etag-support; off
/// until a configuration is applied).
void SetETag(bool on);
bool ETag();

/// A URL as a content source, its downloads kept in a local file.
class HTTPVehicle final : public Vehicle {
 public:
  /// Called with every response, before its status is looked at.
  using InRead = std::function<void(const http::Response&)>;
  /// `size_limit` of 0 or less: `kDefaultSizeLimit`.
  HTTPVehicle(std::string url, std::string path, std::string proxy, std::optional<http::Header> header,
              std::chrono::nanoseconds timeout, std::int64_t size_limit);
  void SetInRead(InRead hook) { in_read_ = std::move(hook); }

  std::string Path() const override { return path_; }
  std::string Proxy() const override { return proxy_; }
  /// One GET within the vehicle's time-out. With entity tags on and `held`
  /// set, asks only for content other than the stored tag's: a 304 then
  /// gives no bytes and `held`. Any status but 2xx (and that 304) is an error
  /// whose text is the status line; a body over the size limit is refused.
  Task<Result<Content>> Read(context::Context ctx, HashType held) override;
  VehicleType Type() const override { return VehicleType::HTTP; }
  std::string Url() const override { return url_; }
  Result<void> Write(std::string_view bytes) override { return SafeWrite(path_, bytes, kDownloadMode); }

 private:
  std::string url_, path_, proxy_;
  std::optional<http::Header> header_;
  std::chrono::nanoseconds timeout_;
  std::int64_t size_limit_;
  InRead in_read_;
};

}  // namespace zentra::component::resource
