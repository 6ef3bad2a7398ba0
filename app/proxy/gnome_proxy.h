#pragma once

// The system proxy on a Linux desktop: GNOME's proxy settings
// (org.gnome.system.proxy) through gsettings. Starting points the HTTP, HTTPS
// and SOCKS hosts at 127.0.0.1 and the mixed port, sets the ignored hosts
// and the manual mode; stopping turns the mode to none, only while the
// settings still point at the app's port.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/common/command_runner.h"
#include "app/proxy/system_proxy.h"

namespace app::proxy {

/// The notice, logged once, when the desktop has no proxy setting to change.
inline constexpr const char* kNoSystemProxyNotice =
    "This desktop has no system proxy setting (GNOME's proxy settings are not available through gsettings); "
    "the system proxy is turned off";

/// A text as a GVariant string literal: quoted, with quotes and backslashes escaped.
std::string gvariantText(const std::string& text);

class GnomeProxy final : public ProxyPlatform {
 public:
  GnomeProxy(common::CommandRunner& runner, std::string gsettings);

  bool supported() override;
  std::optional<bool> startProxy(std::int64_t port, const std::vector<std::string>& bypassDomain) override;
  std::optional<bool> stopProxy(std::int64_t port) override;

 private:
  bool set(const std::string& schema, const std::string& key, const std::string& value);
  std::optional<std::string> get(const std::string& schema, const std::string& key);

  common::CommandRunner& runner_;
  std::string gsettings_;
  std::optional<bool> supported_;
  std::mutex mu_;  // one operation at a time
};

}  // namespace app::proxy
