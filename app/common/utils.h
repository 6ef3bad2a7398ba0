#pragma once

// The app's stand-alone computations: ids, masking of engine log lines, the
// local address, locales, versions, time texts and download file names.

#include <QKeyCombination>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/common/base/result.h"
#include "app/l10n/locale.h"

namespace app::common {

/// One network interface as the local-address choice sees it.
struct NetInterface {
  struct Address {
    std::string text;
    bool ipv4 = false;
  };
  std::string name;
  std::vector<Address> addresses;  // loopback and link-local already left out
};

/// Wi-Fi: the lower-cased name contains "wlan" or "wi-fi", or is "en0" or "eth0".
bool isWifiInterface(const NetInterface& iface);
/// Whether any address of the interface is an IPv4 address.
bool hasIpv4Address(const NetInterface& iface);

class Utils {
 public:
  /// Microseconds since the epoch in decimal, then 8 random letters a to z.
  std::string id() const;
  /// A random (version 4) UUID in lower-case hex, grouped 8-4-4-4-12.
  std::string uuidV4() const;

  /// Runs `task` and gives its result (a pending one stays pending); every
  /// action call of the engine link passes through here and nothing is added.
  template <class Task>
  std::invoke_result_t<Task&&> handleWatch(Task&& task) const {
    return std::forward<Task>(task)();
  }

  /// Masks the unusual domain names of DNS lines, public IPv4 addresses and
  /// bracketed IPv6 addresses of an engine log line.
  std::string filterSensitiveDomains(std::string_view line) const;

  /// The first address of the preferred interface (Wi-Fi first, then those with
  /// IPv4; IPv4 addresses first); "" when no interface has an address.
  std::string getLocalIpAddress() const;
  /// The same choice over a given list of interfaces.
  static std::string chooseLocalIpAddress(std::vector<NetInterface> interfaces);

  /// "language", "language_COUNTRY" or "language_Script_COUNTRY"; none for none or more parts.
  std::optional<l10n::Locale> getLocaleForString(std::optional<std::string_view> text) const;

  std::string getTrayIconPath() const { return "assets/images/icon_white.png"; }

  /// The file name of a Content-Disposition value: the decoded "filename*"
  /// when it has a "''" part, else "filename", else none. Always well-formed
  /// UTF-8: a name in other bytes reads as GB18030 where it can, else with
  /// U+FFFD in place of what does not read.
  std::optional<std::string> getFileNameForDisposition(std::optional<std::string_view> header) const;

  /// Command+W; Qt names the Command key Control on macOS.
  QKeyCombination controlSingleActivator() const { return QKeyCombination(Qt::ControlModifier, Qt::Key_W); }

  /// "label(1)", or the trailing "(n)" raised to "(n+1)".
  std::string getOverwriteLabel(std::string_view label) const;

  /// "hh:mm:ss" of a run time; "00:00:00" for none, "99:59:59" past 99 hours.
  std::string getTimeText(std::optional<std::int64_t> milliseconds) const;
  /// The last two characters of "0" followed by `n`.
  std::string getDateStringLast2(std::int64_t n) const;

  /// "Brindor_YYYY-MM-DD.log" for today's local date.
  std::string logFile() const;

  /// -1, 0 or 1 comparing major, minor, patch and the build number after "+";
  /// fails when a compared part is not an integer.
  Result<int> compareVersions(std::string_view a, std::string_view b) const;

  /// 20 to 200 characters, each an ASCII letter or digit or a CJK ideograph.
  std::string generateRandomString() const;
};

/// The process-wide utilities.
const Utils& utils();

}  // namespace app::common
