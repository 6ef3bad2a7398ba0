#pragma once

// The SaleSmartly chat: the chat page at its address in a web view that
// presents itself as a mobile browser. No script is injected and no user
// data passes: the chat page alone decides what it asks the user.

#include "app/chat/web_chat.h"

namespace app::chat {

class SalesmartlyChat final : public StatedChat {
  Q_OBJECT

 public:
  static constexpr const char* kUserAgent =
      "Mozilla/5.0 (iPhone; CPU iPhone OS 14_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
      "Version/14.0 Mobile/15E148 Safari/604.1";

  explicit SalesmartlyChat(const QString& url, QObject* parent = nullptr);

  /// The retry button: the count starts afresh.
  void retry() override { retryFrom(true); }
  /// `_handleError`.
  void fail(const QString& message);

 protected:
  void pageLoadStarted() override;
  void pageLoaded() override;
  void pageFailed(const QString& type, const QString& description) override;

 private:
  void retryFrom(bool button);

};

}  // namespace app::chat
