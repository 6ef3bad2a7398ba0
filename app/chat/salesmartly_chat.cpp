/*
 * Shows the chat page at its address and moves between loading, loaded and error on the web view's
 * load events. A failure hands countFailure() an automatic retry. Both that retry and the button
 * go through retryFrom().
 */
#include "app/chat/salesmartly_chat.h"

namespace app::chat {

SalesmartlyChat::SalesmartlyChat(const QString& url, QObject* parent)
    : StatedChat(QStringLiteral("salesmartly"), QUrl(url), false, QString::fromLatin1(kUserAgent), parent) {
  log("客服页面打开: " + originForLog(startUrl()));
  if (httpsOrigin(startUrl()).isEmpty()) {
    fail(QStringLiteral("加载失败: ") + QStringLiteral("客服地址必须是 https"));
    return;
  }
  state_ = LoadState::loading;
  freshView();
}

void SalesmartlyChat::fail(const QString& message) {
  state_ = LoadState::error;
  errorMessage_ = message;
  countFailure([this] { retryFrom(false); });
  emit changed();
}

void SalesmartlyChat::retryFrom(bool button) {
  if (retryCount_ >= kMaxRetries) return;
  // An automatic retry keeps the count, so failures in a row add up; the button starts from 0.
  if (button) {
    cancelRetry();
    retryCount_ = 0;
  }
  errorMessage_.clear();
  // Set before freshView(): load events are ignored in the error state, so the new load would
  // never show.
  state_ = LoadState::loading;
  // Leaving the error state puts a fresh view in place, which loads the address again.
  freshView();
  emit changed();
}

void SalesmartlyChat::pageLoadStarted() {
  if (state_ == LoadState::error) return;
  state_ = LoadState::loading;
  emit changed();
}

void SalesmartlyChat::pageLoaded() {
  if (state_ == LoadState::error) return;
  state_ = LoadState::loaded;
  emit changed();
}

void SalesmartlyChat::pageFailed(const QString& type, const QString& description) {
  fail(QStringLiteral("加载错误 (%1): %2").arg(type, description));
}

}  // namespace app::chat
