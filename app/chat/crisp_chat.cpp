/*
 * Finds the website id, then runs the chat on the embed page and tracks its state. CrispPage takes
 * the id from the configuration and starts one CrispChat with it; pageLoaded() injects the set-up
 * script, and the page's onLoad message ends the loading. The started_ flag guards start() against
 * a second run, so fail() and retry() clear it before starting again.
 */
#include "app/chat/crisp_chat.h"

#include <QUrlQuery>

#include "app/chat/chat_scripts.h"
#include "app/l10n/app_localizations.h"

namespace app::chat {

CrispChat::CrispChat(QString websiteId, ChatAccount account, QObject* parent)
    : StatedChat(QStringLiteral("crisp"), embedUrl(chatServices().settings.crispEmbedUrl, websiteId), true, QString(),
              parent),
      websiteId_(std::move(websiteId)),
      account_(std::move(account)) {}

QUrl CrispChat::embedUrl(const QUrl& page, const QString& websiteId) {
  QUrl url = page;
  QUrlQuery query(url);
  // The id is encoded first so that its own signs do not split the query: a&b goes in as a%26b.
  query.addQueryItem(QStringLiteral("website_id"), QString::fromUtf8(QUrl::toPercentEncoding(websiteId)));
  url.setQuery(query);
  return url;
}

void CrispChat::start() {
  if (started_) return;
  if (httpsOrigin(startUrl()).isEmpty()) {
    // Only an https embed page is loaded.
    started_ = true;
    fail(QStringLiteral("加载失败: ") + QStringLiteral("客服地址必须是 https"));
    return;
  }
  state_ = LoadState::loading;
  errorMessage_.clear();
  started_ = true;
  freshView();
  log("客服页面打开: " + originForLog(startUrl()));
  cancel(loadLimit_);
  // The limit spans both page load and set-up: a page that arrives after 12 s leaves 18 s for
  // onLoad. The id is zeroed first, as the timer has already fired by the time fail() cancels it.
  loadLimit_ = after(kLoadLimit, [this] {
    loadLimit_ = 0;
    if (state_ == LoadState::loading) fail(QStringLiteral("加载失败: ") + QStringLiteral("加载超时 (30 秒)"));
  });
  emit changed();
}

void CrispChat::retry() {
  if (retryCount_ >= kMaxRetries) return;
  cancelRetry();
  // The automatic start() from fail() does not pass here and so keeps the count.
  retryCount_ = 0;
  errorMessage_.clear();
  state_ = LoadState::loading;
  started_ = false;
  start();
}

void CrispChat::fail(const QString& message) {
  state_ = LoadState::error;
  errorMessage_ = message;
  started_ = false;
  cancel(loadLimit_);
  dropEvaluations();
  countFailure([this] { start(); });
  emit changed();
}

void CrispChat::loaded() {
  // A late onLoad must not turn an error back into a loaded chat.
  if (state_ != LoadState::loading) return;
  state_ = LoadState::loaded;
  cancel(loadLimit_);
  emit changed();
}

QJsonValue CrispChat::handle(const QString& name, const QJsonArray&) {
  if (name == QLatin1String("UploadInfo")) return crispUploadInfo(websiteId_, account_);
  if (name == QLatin1String("onLoad")) {
    loaded();
    return QJsonValue(QJsonValue::Undefined);
  }
  // "onAgentMessage": the message is not kept, nor logged.
  return QJsonValue(QJsonValue::Undefined);
}

void CrispChat::pageLoaded() {
  if (state_ == LoadState::error) return;
  evaluate(flagScript(QStringLiteral("crispInitialized")), [this](bool ok, const QJsonValue& value) {
    if (!ok) return fail(QStringLiteral("加载失败: ") + value.toString());
    if (value.toBool()) return loaded();
    evaluate(crispSetupScript(services_.settings.crispLoaderUrl, websiteId_, account_),
             [this](bool ok, const QJsonValue& value) {
               if (!ok) fail(QStringLiteral("加载失败: ") + value.toString());
             });
  });
}

void CrispChat::pageFailed(const QString& type, const QString& description) {
  fail(QStringLiteral("加载错误 (%1): %2").arg(type, description));
}

CrispPage::CrispPage(ChatAccount account, QObject* parent) : QObject(parent), account_(std::move(account)) {}

void CrispPage::initCrisp() {
  ChatConfigSource* config = chatServices().config;
  if (config == nullptr) return;
  // An empty held value counts as none and leads to a fetch.
  if (auto held = config->heldChatValue(); held && !held->empty()) return useId(QString::fromStdString(*held));
  // With this page as context, the continuation is dropped if the page is destroyed first.
  config->fetchChatValue().then(this, [this](const models::Result<std::string>& value) {
    auto& t = l10n::appLocalizations();
    if (value && !value->empty()) return useId(QString::fromStdString(*value));
    // Reached with an empty value or an error; only the error brings its own text.
    const QString text = value ? t.noFoundSubscription() : QString::fromStdString(value.error());
    errorMessage_ = t.lodingFailed() + QStringLiteral(": ") + text;
    emit changed();
  });
}

void CrispPage::useId(const QString& id) {
  errorMessage_.reset();
  // An existing chat is kept with the id it was made for.
  if (!chat_) {
    chat_ = new CrispChat(id, account_, this);
    chat_->start();
  }
  emit changed();
}

}  // namespace app::chat
