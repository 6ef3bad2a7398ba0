/*
 * Keeps one process-wide set of page services and cleans failure texts for display.
 */
#include "app/pages/account_services.h"

namespace app::pages {

namespace {
// Built on first use, so before installation its pointers are null.
PageServices& installed() {
  static PageServices s;
  return s;
}
}  // namespace

void installPageServices(PageServices services) { installed() = std::move(services); }

const PageServices& pageServices() { return installed(); }

QString shownError(const std::string& text) { return QString::fromStdString(text).remove(QStringLiteral("Exception: ")); }

}  // namespace app::pages
