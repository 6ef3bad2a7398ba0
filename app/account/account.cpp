/*
 * Makes the account page's controllers creatable from QML, together with the pages they lead to.
 */
#include "app/account/account.h"

#include <QQmlEngine>

#include "app/account/account_page_controller.h"
#include "app/account/commission_dialogs.h"
#include "app/account/gift_card_box.h"
#include "app/account/invite_code_page_controller.h"
#include "app/pages/pages.h"

namespace app::account {

void registerAccount(QQmlEngine& engine) {
  // The change-password page opens from the support card.
  pages::registerPages(engine);
  // QML type registration is process-wide, so the static initialiser runs it on the first call
  // alone; registerPages above still gets the engine of each later call.
  static const bool once = [] {
    qmlRegisterType<AccountPageController>("Quarn.ProfileKit", 1, 0, "AccountPageController");
    qmlRegisterType<TransferDialogController>("Quarn.ProfileKit", 1, 0, "TransferDialogController");
    qmlRegisterType<WithdrawDialogController>("Quarn.ProfileKit", 1, 0, "WithdrawDialogController");
    qmlRegisterType<InviteCodePageController>("Quarn.ProfileKit", 1, 0, "InviteCodePageController");
    qmlRegisterType<GiftCardBoxController>("Quarn.ProfileKit", 1, 0, "GiftCardBoxController");
    return true;
  }();
  (void)once;
}

}  // namespace app::account
