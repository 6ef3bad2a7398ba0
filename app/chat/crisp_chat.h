#pragma once

// The Crisp chat: the page that reads the website id from the remote
// configuration (`CrispPage`), and its chat view (`CrispChat`) over the
// service's embed page, which a set-up script fills with the user's e-mail,
// nickname and session data. A view without "onLoad" 30 s after it started
// goes to its error state like any load error.

#include <QPointer>

#include "app/chat/web_chat.h"

namespace app::chat {

class CrispChat final : public StatedChat {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kLoadLimit{30000};

  CrispChat(QString websiteId, ChatAccount account, QObject* parent = nullptr);

  /// `_initWebView`: starts a fresh view unless one is started.
  void start();
  void retry() override;
  /// `_handleError`.
  void fail(const QString& message);

  /// The embed page address for a website id.
  static QUrl embedUrl(const QUrl& page, const QString& websiteId);

 protected:
  QJsonValue handle(const QString& name, const QJsonArray& args) override;
  void pageLoaded() override;
  void pageFailed(const QString& type, const QString& description) override;

 private:
  void loaded();

  QString websiteId_;
  ChatAccount account_;
  bool started_ = false;
  common::Scheduler::TimerId loadLimit_ = 0;
};

class CrispPage final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  Q_PROPERTY(app::chat::CrispChat* chat READ chat NOTIFY changed)

 public:
  explicit CrispPage(ChatAccount account, QObject* parent = nullptr);

  QString errorMessage() const { return errorMessage_.value_or(QString()); }
  bool hasError() const { return errorMessage_.has_value(); }
  /// The chat view, once the website id is known.
  CrispChat* chat() const { return chat_; }
  /// `_initCrisp`: the held value, else a fresh fetch; also the Retry button.
  Q_INVOKABLE void initCrisp();

 signals:
  void changed();

 private:
  void useId(const QString& id);

  ChatAccount account_;
  std::optional<QString> errorMessage_;
  QPointer<CrispChat> chat_;
};

}  // namespace app::chat
