/*
 * Turns the links file into the state of the page: what is loading, which error is shown and which
 * groups appear. load() asks the hooks for the address, fetches it and passes the body to
 * readMoreLinks, which accepts the whole file or none of it. The result or the error is stored and
 * `changed` is emitted, upon which the properties are read again. Network, clock, messages and
 * link opening come in through hooks, and an unset hook is passed over.
 */
#include "app/home/more_page.h"

#include <QPointer>
#include <QVariantMap>

#include <nlohmann/json.hpp>

#include "app/common/base/bounded_json.h"
#include "app/common/base/shown_text.h"
#include "app/l10n/app_localizations.h"

namespace app::home {

namespace {

using Json = nlohmann::json;

// Thrown by the helpers below and caught in readMoreLinks, so it does not leave this file.
struct Bad {
  std::string text;
};

// `at` is the path in front of the key, with its dot: "groups[0]." and "name" give
// "groups[0].name: missing". The reference returned points into `object`, which must outlive it.
const Json& field(const Json& object, const char* key, const std::string& at) {
  auto it = object.find(key);
  if (it == object.end()) throw Bad{at + key + ": missing"};
  return *it;
}

std::string text(const Json& object, const char* key, const std::string& at) {
  const Json& v = field(object, key, at);
  if (!v.is_string()) throw Bad{at + key + ": expected a text"};
  return v.get<std::string>();
}

const Json& list(const Json& object, const char* key, const std::string& at) {
  const Json& v = field(object, key, at);
  if (!v.is_array()) throw Bad{at + key + ": expected a list"};
  return v;
}

// Here `at` names the value itself, so it has no trailing dot.
const Json& object(const Json& v, const std::string& at) {
  if (!v.is_object()) throw Bad{at + ": expected an object"};
  return v;
}

}  // namespace

std::expected<MoreLinkConfig, std::string> readMoreLinks(const QByteArray& body) {
  const Json json = common::parseJson(std::string_view(body.constData(), body.size()));
  if (json.is_discarded()) return std::unexpected("FormatException: the links file is not JSON");
  if (!json.is_object()) return std::unexpected("FormatException: the links file is not a JSON object");
  try {
    MoreLinkConfig config;
    const Json& groups = list(json, "groups", "");
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const std::string at = "groups[" + std::to_string(g) + "]";
      const Json& group = object(groups[g], at);
      MoreLinkGroup out{text(group, "name", at + "."), {}};
      const Json& links = list(group, "list", at + ".");
      for (std::size_t l = 0; l < links.size(); ++l) {
        const std::string la = at + ".list[" + std::to_string(l) + "]";
        const Json& link = object(links[l], la);
        MoreLink m{text(link, "text", la + "."), text(link, "icon", la + "."), text(link, "link", la + "."), false};
        // The one optional key: missing or null keeps false, but any other type, such as "true" in
        // quotes or 1, fails the whole file.
        if (auto it = link.find("needConnected"); it != link.end() && !it->is_null()) {
          if (!it->is_boolean()) throw Bad{la + ".needConnected: expected true, false or null"};
          m.needConnected = it->get<bool>();
        }
        out.list.push_back(std::move(m));
      }
      config.groups.push_back(std::move(out));
    }
    return config;
  } catch (const Bad& b) {
    return std::unexpected("FormatException: " + b.text);
  }
}

int moreTilesPerRow(double width) {
  // The bounds are exclusive: 1200 itself gives 6 tiles, 1201 gives 8.
  if (width > 1200) return 8;
  if (width > 900) return 6;
  if (width > 600) return 4;
  if (width > 400) return 3;
  return 2;
}

double moreTileWidth(double width) {
  const int n = moreTilesPerRow(width);
  // At 1000 wide there are 6 tiles with 5 gaps of 8, so each is (1000 - 4 - 40) / 6, about 159.3.
  return (width - 4 - (n - 1) * 8) / n;
}

MorePageModel::MorePageModel(MorePageHooks hooks, QObject* parent) : QObject(parent), hooks_(std::move(hooks)) {
  // Texts are looked up when read, so a language switch needs only this signal to renew them.
  l10n::followLocale(this, &MorePageModel::changed);
}

// A file whose links are all unmarked gives an empty list here, while empty() is still false
// because it counts the groups in the file.
QVariantList MorePageModel::groups() const {
  QVariantList out;
  if (!config_) return out;
  for (const MoreLinkGroup& g : config_->groups) {
    QVariantList links;
    for (const MoreLink& l : g.list) {
      if (!l.needConnected) continue;
      links.push_back(QVariantMap{{"text", common::shownText(QString::fromStdString(l.text))},
                                  {"icon", QString::fromStdString(l.icon)},
                                  {"link", QString::fromStdString(l.link)}});
    }
    if (!links.isEmpty()) out.push_back(QVariantMap{{"name", common::shownText(QString::fromStdString(g.name))}, {"links", links}});
  }
  return out;
}

// Leaves config_ alone, so groups from an earlier successful load stay available beside the error.
void MorePageModel::fail(const std::string& text) {
  loading_ = false;
  error_ = l10n::TableMessage{"loadingFailed", ": ", QString::fromStdString(text)};
  emit changed();
}

void MorePageModel::load() {
  loading_ = true;
  error_.reset();
  emit changed();
  const std::optional<std::string> url = hooks_.moreUrl ? hooks_.moreUrl() : std::nullopt;
  if (!url || url->empty() || !hooks_.fetch) {
    loading_ = false;
    error_ = l10n::TableMessage{{}, {}, QStringLiteral("未配置更多链接")};
    emit changed();
    return;
  }
  // The reply can arrive after the page is gone; the guarded pointer is then null and the reply is
  // dropped.
  QPointer<MorePageModel> self(this);
  hooks_.fetch(*url).then(this, [self](const MoreReply& reply) {
    if (!self) return;
    // Checked before the status, since a failed fetch may have no HTTP status at all.
    if (reply.error) return self->fail(*reply.error);
    if (reply.status != 200) return self->fail("Exception: 获取更多链接配置失败: " + std::to_string(reply.status));
    std::expected<MoreLinkConfig, std::string> config = readMoreLinks(reply.body);
    if (!config) return self->fail(config.error());
    self->config_ = std::move(*config);
    self->loading_ = false;
    emit self->changed();
  });
}

// A refused call leaves lastRefresh_ as it is, so repeated presses do not prolong the wait:
// accepted at 10000, refused at 10500, accepted again at 11000. Calling load() directly neither
// checks nor sets the time.
void MorePageModel::refreshWithDebounce() {
  const qint64 now = hooks_.nowMs ? hooks_.nowMs() : 0;
  if (lastRefresh_ && now - *lastRefresh_ < 1000) {
    if (hooks_.showSnack) hooks_.showSnack("刷新太频繁，请稍后再试", 1500);
    if (hooks_.log) hooks_.log("刷新操作被防抖限制，距离上次刷新仅 " + std::to_string(now - *lastRefresh_) + "ms");
    return;
  }
  lastRefresh_ = now;
  load();
}

void MorePageModel::openLink(const QString& link) {
  const std::string unable = l10n::appLocalizations().lookup("unableToOpenLink").toStdString();
  if (!hooks_.open) return;
  const LinkAttempt attempt = hooks_.open(link.toStdString());
  // A link that cannot be opened is told; a malformed one or a failed launch is only logged.
  if (attempt.outcome == LinkAttempt::Outcome::cannotOpen && hooks_.showSnack) hooks_.showSnack(unable, 4000);
  if (attempt.outcome == LinkAttempt::Outcome::failed && hooks_.log) hooks_.log(unable + ": " + attempt.error);
}

}  // namespace app::home
