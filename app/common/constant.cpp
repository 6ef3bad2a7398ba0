/*
 * Scales two layout measures by the text scale and moves a subscription URL onto another host. The
 * rewrite parses both URLs, builds a new one part by part, and falls back to the input text
 * whenever a part it needs is unusable.
 */
#include "app/common/constant.h"

#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

#include "app/common/base/num.h"
#include "app/common/print.h"

namespace app::common {

EdgeInsets baseInfoEdgeInsets(double textScaleFactor) {
  const double h = ap(16, textScaleFactor), v = ap(10, textScaleFactor);
  return {h, v, h, v};
}

// Zero units would give -10, hence the floor at 0; two units give 146 before scaling.
double getWidgetHeight(double n, double textScaleFactor) { return ap(std::max(n * 78 - 10, 0.0), textScaleFactor); }

std::string replaceSubscribeUrlDomain(const std::string& url, const std::optional<std::string>& foundHost) {
  if (url.empty() || !foundHost) return url;
  const QUrl source(QString::fromStdString(url), QUrl::StrictMode);
  const QUrl host(QString::fromStdString(*foundHost), QUrl::StrictMode);
  if (!source.isValid() || !host.isValid()) {
    const QUrl& bad = source.isValid() ? host : source;
    commonPrint().log("URL解析失败: " + bad.errorString().toStdString());
    return url;
  }
  // A bare name such as panel.example parses as a path, so it has no host and changes nothing.
  if (host.host().isEmpty()) return url;

  QUrl next;
  next.setScheme(host.scheme().isEmpty() ? source.scheme() : host.scheme());
  next.setHost(host.host());
  // Qt gives -1 for no explicit port; the source's port is not carried over, so :444 disappears.
  if (host.port() != -1) next.setPort(host.port());
  next.setPath(source.path(QUrl::FullyEncoded), QUrl::TolerantMode);
  if (source.hasQuery() && !source.query().isEmpty()) {
    // One value per name, rebuilt from the decoded pairs; a later value wins.
    auto encoded = [](QString text) { return text.replace('%', "%25").replace('&', "%26").replace('=', "%3D"); };
    QList<QPair<QString, QString>> pairs;
    for (const auto& [name, value] : QUrlQuery(source).queryItems(QUrl::FullyDecoded)) {
      auto same = std::ranges::find_if(pairs, [&](const auto& p) { return p.first == encoded(name); });
      if (same != pairs.end()) {
        // The later value takes the first one's place: x=1&y=3&x=2 becomes x=2&y=3.
        same->second = encoded(value);
      } else {
        pairs.append({encoded(name), encoded(value)});
      }
    }
    QUrlQuery query;
    query.setQueryItems(pairs);
    next.setQuery(query);
  }
  if (!source.fragment().isEmpty()) next.setFragment(source.fragment(QUrl::FullyEncoded), QUrl::TolerantMode);

  const std::string result = next.toString(QUrl::FullyEncoded).toStdString();
  if (result != url) {
    commonPrint().log("订阅URL已替换: " + source.host().toStdString() + " -> " + next.host().toStdString());
  }
  return result;
}

}  // namespace app::common
