/*
 * Decides which addresses may go to the system's handler and hands them over. Both opening
 * functions ask the same check first, so the accepted schemes are set in one place.
 */
#include "app/home/links.h"

#include <QDesktopServices>
#include <QUrl>

namespace app::home {

bool isOpenableLink(const std::string& url) {
  // Strict mode refuses malformed input, where Qt's default tolerant mode would try to repair it.
  const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  if (!u.isValid()) return false;
  const QString scheme = u.scheme().toLower();
  if (scheme == "http" || scheme == "https") return !u.host().isEmpty();
  return scheme == "mailto" && !u.path().isEmpty();
}

bool openExternalLink(const std::string& url) {
  if (!isOpenableLink(url)) return false;
  return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

LinkAttempt tryOpenExternalLink(const std::string& url, const std::function<bool(const QUrl&)>& launch) {
  const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  // Checked before isOpenableLink, which also refuses invalid addresses but gives no reason; this
  // way a malformed one is told from a scheme that is not accepted.
  if (!u.isValid()) return {LinkAttempt::Outcome::failed, "FormatException: " + u.errorString().toStdString()};
  if (!isOpenableLink(url)) return {LinkAttempt::Outcome::cannotOpen, {}};
  const bool opened = launch ? launch(u) : QDesktopServices::openUrl(u);
  if (!opened) return {LinkAttempt::Outcome::failed, "the system's handler did not open " + url};
  return {};
}

}  // namespace app::home
