#include "app/common/package_info.h"

#include <QCoreApplication>

namespace app::common {

std::string appVersion() {
  const QString set = QCoreApplication::applicationVersion();
  return set.isEmpty() ? std::string(QUARN_APP_VERSION) : set.toStdString();
}

std::string defaultUserAgent(std::string_view appVersion) {
  return "Wexmont/v" + std::string(appVersion) + " korvo-sorrel Platform/macos";
}

}  // namespace app::common
