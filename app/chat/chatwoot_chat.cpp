/*
 * Opens a support chat in a blank document and follows it through the page script's messages. Once
 * the document has loaded, pageLoaded() runs the set-up script, and handle() turns the script's
 * reports into ready() or fail(). A reported error also emits pageError, on which ChatwootPage
 * lets the chat go; its retry() then builds another. Other failures stay in the chat, which
 * retries by reloading.
 */
#include "app/chat/chatwoot_chat.h"

#include "app/chat/chat_scripts.h"

namespace app::chat {

ChatwootChat::ChatwootChat(QString baseUrl, QString websiteToken, ChatAccount account, QObject* parent)
    : WebChat(QStringLiteral("chatwoot"), QUrl(QStringLiteral("about:blank")), true, QString(), parent),
      baseUrl_(std::move(baseUrl)),
      websiteToken_(std::move(websiteToken)),
      account_(std::move(account)) {
  log("客服页面打开: " + originForLog(QUrl(baseUrl_)));
  freshView();
}

bool ChatwootChat::allowsMainFrame(const QUrl& url) const {
  if (url == QUrl(QStringLiteral("about:blank"))) return true;
  const QString origin = httpsOrigin(QUrl(baseUrl_));
  // Without the empty check, two addresses with no https origin would compare equal and pass.
  return !origin.isEmpty() && httpsOrigin(url) == origin;
}

void ChatwootChat::retry() {
  // The count is left as it is, so at kMaxRetries neither a caller nor the callback from fail()
  // reloads any more.
  if (retryCount_ >= kMaxRetries) return;
  cancelRetry();
  errorMessage_.clear();
  hasError_ = false;
  loading_ = true;
  dropEvaluations();
  emit changed();
  emit reloadRequested();
}

void ChatwootChat::fail(const QString& message) {
  errorMessage_ = message;
  hasError_ = true;
  loading_ = false;
  dropEvaluations();
  countFailure([this] { retry(); });
  emit changed();
}

void ChatwootChat::ready() {
  // After fail() loading_ is already false, so a late or repeated report changes nothing.
  if (!loading_) return;
  loading_ = false;
  emit changed();
}

QJsonValue ChatwootChat::handle(const QString& name, const QJsonArray& args) {
  if (name == QLatin1String("onLoad") || name == QLatin1String("onChatwootReady")) {
    ready();
  } else if (name == QLatin1String("onError") && !args.isEmpty()) {
    const QJsonValue first = args.first();
    const QString message = first.isString() ? first.toString() : jsLiteral(first);
    fail(message);
    emit pageError(message);
  }
  return QJsonValue(QJsonValue::Undefined);
}

void ChatwootChat::pageLoaded() {
  if (httpsOrigin(QUrl(baseUrl_)).isEmpty()) return fail(QStringLiteral("加载失败: ") + QStringLiteral("客服地址必须是 https"));
  evaluate(flagScript(QStringLiteral("chatwootInitialized")), [this](bool ok, const QJsonValue& value) {
    if (!ok) return fail(QStringLiteral("加载失败: ") + value.toString());
    if (value.toBool()) return ready();
    const Pairs attributes = chatwootAttributes(account_, services_.now());
    evaluate(chatwootSdkScript(baseUrl_, websiteToken_, attributes), [this](bool ok, const QJsonValue& value) {
      // Success here leaves loading_ set: the script ran, but the chat counts as open once the
      // page reports it.
      if (!ok) fail(QStringLiteral("加载失败: ") + value.toString());
    });
  });
}

void ChatwootChat::pageFailed(const QString& type, const QString& description) {
  fail(QStringLiteral("网络错误 (%1): %2").arg(type, description));
}

ChatwootPage::ChatwootPage(QString baseUrl, QString websiteToken, ChatAccount account, QObject* parent)
    : QObject(parent), baseUrl_(std::move(baseUrl)), websiteToken_(std::move(websiteToken)), account_(std::move(account)) {
  makeChat();
}

void ChatwootPage::makeChat() {
  chat_ = new ChatwootChat(baseUrl_, websiteToken_, account_, this);
  connect(chat_, &ChatwootChat::pageError, this, [this](const QString& message) {
    errorMessage_ = message;
    // The page's error view replaces the chat view; it goes once the view has let go of it.
    if (chat_) chat_->deleteLater();
    // This runs inside the chat's own handle(), so deletion waits for the event loop; the pointer
    // is cleared now for chat() and retry() to see none.
    chat_ = nullptr;
    emit changed();
  });
}

void ChatwootPage::retry() {
  errorMessage_.reset();
  if (!chat_) makeChat();
  emit changed();
}

}  // namespace app::chat
