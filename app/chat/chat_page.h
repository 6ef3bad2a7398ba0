#pragma once

// The controller of the chat route: takes the target that `openChat` left
// and makes the page of its kind, which the QML route shows.

#include <QObject>
#include <QPointer>

#include "app/chat/chat_target.h"

namespace app::chat {

class ChatPage : public QObject {
  Q_OBJECT
  /// "crisp", "chatwoot" or "salesmartly"; empty without a target.
  Q_PROPERTY(QString kind READ kind CONSTANT)
  /// The CrispPage, ChatwootPage or SalesmartlyChat of the kind.
  Q_PROPERTY(QObject* page READ page CONSTANT)

 public:
  /// On the target `openChat` left.
  explicit ChatPage(QObject* parent = nullptr);
  ChatPage(std::optional<ChatTarget> target, QObject* parent);

  QString kind() const { return kind_; }
  QObject* page() const { return page_; }
  /// Pops the page.
  Q_INVOKABLE void back();

 private:
  QString kind_;
  QPointer<QObject> page_;
};

}  // namespace app::chat
