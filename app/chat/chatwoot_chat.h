#pragma once

// The Chatwoot chat: a blank page into which a script loads the service's
// SDK from the chat's base address, identifies the user with attributes of
// the account and opens the chat over the whole page (`ChatwootChat`); and
// the page around it (`ChatwootPage`), which an error reported by the page
// script replaces with its own error view, whose Retry makes a fresh view.

#include <QPointer>

#include "app/chat/web_chat.h"

namespace app::chat {

class ChatwootChat final : public WebChat {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool errorShown READ errorShown NOTIFY changed)

 public:
  ChatwootChat(QString baseUrl, QString websiteToken, ChatAccount account, QObject* parent = nullptr);

  bool loading() const { return loading_; }
  /// The error column over the web view.
  bool errorShown() const { return hasError_ && !loading_; }
  bool allowsMainFrame(const QUrl& url) const override;

  void retry() override;
  /// `_handleError`.
  void fail(const QString& message);

 signals:
  /// The page script reported an error ("onError").
  void pageError(const QString& message);

 protected:
  QJsonValue handle(const QString& name, const QJsonArray& args) override;
  void pageLoaded() override;
  void pageFailed(const QString& type, const QString& description) override;

 private:
  void ready();

  QString baseUrl_;
  QString websiteToken_;
  ChatAccount account_;
  bool loading_ = true;
  bool hasError_ = false;
};

class ChatwootPage final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  Q_PROPERTY(app::chat::ChatwootChat* chat READ chat NOTIFY changed)

 public:
  ChatwootPage(QString baseUrl, QString websiteToken, ChatAccount account, QObject* parent = nullptr);

  QString errorMessage() const { return errorMessage_.value_or(QString()); }
  bool hasError() const { return errorMessage_.has_value(); }
  /// None while the page shows its own error view.
  ChatwootChat* chat() const { return chat_; }
  /// The page's Retry: a fresh chat view, starting afresh.
  Q_INVOKABLE void retry();

 signals:
  void changed();

 private:
  void makeChat();

  QString baseUrl_;
  QString websiteToken_;
  ChatAccount account_;
  std::optional<QString> errorMessage_;
  QPointer<ChatwootChat> chat_;
};

}  // namespace app::chat
