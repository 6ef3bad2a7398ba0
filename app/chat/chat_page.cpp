/*
 * Turns a chat target into the page object of its kind, once, in the constructor. The page is a
 * child of this controller and goes with it.
 */
#include "app/chat/chat_page.h"

#include "app/chat/chat_services.h"
#include "app/chat/chatwoot_chat.h"
#include "app/chat/crisp_chat.h"
#include "app/chat/salesmartly_chat.h"
#include "app/common/navigator.h"

namespace app::chat {

ChatPage::ChatPage(QObject* parent) : ChatPage(takePendingChat(), parent) {}

ChatPage::ChatPage(std::optional<ChatTarget> target, QObject* parent) : QObject(parent) {
  // Without a target or installed services, kind stays empty and page null.
  if (!target || chatServices().scheduler == nullptr) return;
  switch (target->kind) {
    case ChatTarget::Kind::crisp: {
      kind_ = QStringLiteral("crisp");
      auto* crisp = new CrispPage(target->account, this);
      page_ = crisp;
      // Crisp is the one kind that needs a call after construction; the local pointer keeps the
      // type that page_ loses.
      crisp->initCrisp();
      break;
    }
    case ChatTarget::Kind::chatwoot:
      kind_ = QStringLiteral("chatwoot");
      page_ = new ChatwootPage(target->baseUrl, target->websiteToken, target->account, this);
      break;
    case ChatTarget::Kind::salesmartly:
      kind_ = QStringLiteral("salesmartly");
      page_ = new SalesmartlyChat(target->url, this);
      break;
  }
}

void ChatPage::back() {
  if (common::Navigator* nav = chatServices().navigator; nav && nav->canPop()) nav->pop();
}

}  // namespace app::chat
