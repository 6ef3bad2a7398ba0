/*
 * Loads the signed-in user's records from the panel, turns them into the texts and switches QML
 * shows, and carries out the page's actions. A load reads the account record, then the
 * subscription, and stores both together in the providers and in the page's own copies. The
 * getters compute their values when called, so new data, a new configuration or another language
 * needs just a signal. Panel answers come back through callbacks that check a QPointer before they
 * touch the controller. Support entries and links work from a copy of the remote configuration,
 * which the link and chat actions read again first.
 */
#include "app/account/account_page_controller.h"

#include <nlohmann/json.hpp>

#include <variant>

#include "app/account/formats.h"
#include "app/api/panel_client.h"
#include "app/chat/chat_target.h"
#include "app/common/base/shown_text.h"
#include "app/common/navigator.h"
#include "app/common/preferences.h"
#include "app/common/print.h"
#include "app/l10n/app_localizations.h"
#include "app/pages/account_services.h"
#include "app/pages/login_page_controller.h"
#include "app/providers/payment_success.h"
#include "app/providers/user_data.h"

namespace app::account {

QString methodText(const nlohmann::ordered_json& value) {
  // dump() would put JSON quotes around a text, so texts are taken out directly; the number 2.5
  // goes through dump() and becomes "2.5".
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  return QString::fromStdString(value.dump());
}

AccountPageController::AccountPageController(QObject* parent) : AccountPageController(accountServices(), parent) {}

AccountPageController::AccountPageController(AccountServices services, QObject* parent)
    : QObject(parent), s_(std::move(services)) {
  // Reads s_, since the parameter has been moved from by now. Without a configuration source
  // config_ stays empty and the support card shows its defaults.
  if (s_.remoteConfig) config_ = s_.remoteConfig();
  l10n::followLocale(this, [this] {
    emit changed();
    emit supportChanged();
  });
}

std::int64_t AccountPageController::nowSeconds() const {
  // Whole seconds, cut off rather than rounded; 0 when the services bring no clock.
  return s_.now ? std::chrono::duration_cast<std::chrono::seconds>(s_.now()).count() : 0;
}

QString AccountPageController::email() const { return user_ ? QString::fromStdString(user_->email) : QString(); }

QString AccountPageController::planName() const {
  if (!subscription_) return {};
  // A subscription whose plan has no name counts as having no plan, which differs from no
  // subscription loaded at all (empty text).
  return subscription_->plan.name.empty() ? texts().noPlan() : common::shownText(QString::fromStdString(subscription_->plan.name));
}

QString AccountPageController::expiryText() const { return expiryBadge(subscription_, nowSeconds()).text; }
bool AccountPageController::expiryError() const { return expiryBadge(subscription_, nowSeconds()).error; }
bool AccountPageController::showResetDay() const { return expiryBadge(subscription_, nowSeconds()).showReset; }

QString AccountPageController::resetText() const {
  return subscription_ && subscription_->resetDay ? texts().trafficResetDate(QString::number(*subscription_->resetDay))
                                                  : QString();
}

QString AccountPageController::usedText() const {
  return gigabytes(subscription_ ? subscription_->u + subscription_->d : 0);
}
QString AccountPageController::allowanceText() const { return gigabytes(subscription_ ? subscription_->transferEnable : 0); }

double AccountPageController::usageRatio() const {
  // The account:: prefix is needed: inside the class the plain name finds this member, not the
  // free function that does the division.
  return subscription_ ? account::usageRatio(subscription_->u + subscription_->d, subscription_->transferEnable) : 0;
}
QString AccountPageController::usageRole() const { return account::usageRole(usageRatio()); }

QString AccountPageController::balanceText() const {
  // Amounts are whole hundredths: 1250 is shown as 12.50 behind the panel's currency symbol.
  // Without a record the amount is 0.
  return money(user_ ? user_->balance : 0, api::PanelClient::currencySymbol);
}
QString AccountPageController::commissionText() const { return money(commissionCents(), api::PanelClient::currencySymbol); }

QString AccountPageController::commissionLine(const QString& joint) const {
  return texts().currentCommissionBalance() + joint + commissionText();
}

// Without a configuration, traffic details and tickets are shown, while the four entries below
// stay hidden because they need a value from it.
bool AccountPageController::showTrafficDetail() const { return !config_ || config_->trafficDetails != 0; }
bool AccountPageController::showTickets() const { return !config_ || config_->onlineTicket != 0; }
bool AccountPageController::showCustomerService() const { return config_ && !config_->crisp.empty(); }
bool AccountPageController::showWebsite() const { return config_ && !config_->hostSource.empty(); }
bool AccountPageController::showGroup() const { return config_ && !config_->customer.empty(); }
bool AccountPageController::showGiftCard() const { return config_ && config_->exchange != 0; }
QString AccountPageController::toolsLabel() const { return texts().tools() + texts().settings(); }

void AccountPageController::refreshSupport() {
  config_ = s_.remoteConfig ? s_.remoteConfig() : std::nullopt;
  emit supportChanged();
}

void AccountPageController::start() {
  // A second call must not connect again, or one payment would start several loads.
  if (listening_) return;
  listening_ = true;
  fetchData();
  connect(&providers::paymentSuccessNotifierProvider(), &providers::PaymentSuccessNotifier::changed, this,
          &AccountPageController::fetchData);
  if (s_.watchRemoteConfig) s_.watchRemoteConfig(this, [this] { refreshSupport(); });
}

void AccountPageController::fetchData() {
  if (!s_.complete()) return;
  refreshSupport();
  // Numbers this load, so that settle can tell which of several overlapping loads an answer
  // belongs to.
  const std::uint64_t run = ++started_;
  loading_ = true;
  // Just the error is cleared; the old records stay visible while the load runs and also if it
  // fails.
  errorText_.reset();
  emit changed();
  auto settle = [this, run](std::optional<QString> failure, std::optional<models::UserInfo> user,
                            std::optional<models::SubscribeInfo> sub) {
    // A run that ends after a later one ended would bring back older figures.
    if (run < settled_) return;
    settled_ = run;
    if (failure) {
      // Kept as a table key plus the client's text, so errorText() can render it again in a new
      // language.
      errorText_ = l10n::TableMessage{"getMessageFailed", QStringLiteral(": "), *failure};
    } else {
      // The providers get their copies before the moves below empty the parameters, and before
      // changed() tells the page.
      providers::userInfoProvider().setValue(user);
      providers::subscribeInfoProvider().setValue(sub);
      user_ = std::move(user);
      subscription_ = std::move(sub);
    }
    // Stays true while a newer load is open. With loads 1 and 2 running, the end of 1 gives 1 < 2,
    // still loading; the end of 2 gives 2 < 2, done. If 2 ends first, loading is over and 1 is
    // dropped above.
    loading_ = settled_ < started_;
    emit changed();
  };
  // The subscription is asked for only after the account record has arrived, so a failure of
  // either ends the load with neither stored. settle holds a plain this, which is why self is
  // checked before each call of it. The record is copied into the inner callback because that one
  // may run after this reference is gone.
  pages::whenDone(s_.panel->fetchUserInfo(), [self = QPointer(this), settle](const api::Result<models::UserInfo>& user) {
    if (!self) return;
    if (!user) return settle(QString::fromStdString(user.error()), std::nullopt, std::nullopt);
    pages::whenDone(self->s_.panel->fetchSubscribeInfo(),
                    [self, settle, record = user.data](const api::Result<models::SubscribeInfo>& sub) {
                      if (!self) return;
                      if (!sub) return settle(QString::fromStdString(sub.error()), std::nullopt, std::nullopt);
                      settle(std::nullopt, record, sub.data);
                    });
  });
}

void AccountPageController::openWithdraw() {
  if (!s_.complete() || openingWithdraw_) return;
  openingWithdraw_ = true;
  emit changed();
  pages::whenDone(s_.panel->fetchWithdrawConfig(), [self = QPointer(this)](const api::Result<api::Json>& r) {
    if (!self) return;
    // Cleared before the answer is judged, so the button works again whatever the outcome.
    self->openingWithdraw_ = false;
    emit self->changed();
    auto fail = [&](const std::string& why) {
      self->s_.notify(texts().getWithdrawConfigFailed() + ':' + QString::fromStdString(why));
    };
    if (!r) return fail(r.error());
    const api::Json* methods = r.data && r.data->is_object() && r.data->contains("withdraw_methods")
                                   ? &(*r.data)["withdraw_methods"]
                                   : nullptr;
    // A missing or wrongly typed list is reported as a failure; an empty list is a valid answer
    // meaning withdrawal is switched off, and gets its own notice.
    if (!methods || !methods->is_array()) return fail("withdraw_methods 不是列表");
    if (methods->empty()) return self->s_.notify(texts().disableWithdraw());
    QStringList shown;
    for (const api::Json& m : *methods) shown.push_back(methodText(m));
    emit self->withdrawReady(shown);
  });
}

void AccountPageController::signOut() {
  if (!s_.complete() || signingOut_) return;
  signingOut_ = true;
  emit changed();
  // With no "data" profile to delete, the sign-out finishes within this call.
  if (!s_.hooks->hasProfile("data")) return finishSignOut();
  pages::whenDone(s_.hooks->deleteProfile("data"), [self = QPointer(this)](const std::string& failure) {
    // A failed deletion is logged and does not stop the sign-out. The log line is written even if
    // the page is gone by then.
    if (failure.empty()) common::commonPrint().log("已清除订阅配置文件");
    else common::commonPrint().log("清除订阅配置失败: " + failure);
    if (self) self->finishSignOut();
  });
}

void AccountPageController::finishSignOut() {
  // Token and account data go first, so the tray update and the sign-in page find no signed-in
  // user. A failed write of the auto-login setting is just logged.
  s_.panel->clearSavedToken();
  providers::subscribeInfoProvider().clearSubscribeInfo();
  providers::userInfoProvider().clearUserInfo();
  const common::PreferenceWrite w = s_.preferences->setBool(common::Preferences::kAutoLogin, false);
  if (!w) common::commonPrint().log("保存自动登录设置失败: " + w.error());
  s_.hooks->updateTray();
  signingOut_ = false;
  emit changed();
  // Sent before the navigation, so the confirmation can close while its page is still on the
  // stack.
  emit signedOut();
  s_.navigator->replaceAll(QStringLiteral("/login"));
}

void AccountPageController::openLink(const QString& kind) {
  if (!s_.complete()) return;
  // Reads the configuration at the moment of the tap, so the link follows the latest address even
  // if no watcher has reported it.
  refreshSupport();
  if (!config_) return s_.notify(QStringLiteral("无法获取配置信息"));
  std::string address;
  if (kind == QLatin1String("website")) {
    address = config_->hostSource;
    if (address.empty()) return s_.notify(QStringLiteral("无法获取官方网站地址"));
  } else if (kind == QLatin1String("group")) {
    address = config_->customer;
    if (address.empty()) return s_.notify(QStringLiteral("无法获取群组地址"));
  } else {
    return s_.notify(QStringLiteral("未知的链接类型"));
  }
  // Only web links leave the app: the configuration comes from outside.
  if (!models::isWebLink(address)) return s_.notify(texts().unableToOpenLink() + ':' + QStringLiteral("不是网页地址"));
  s_.openUrl(QUrl(QString::fromStdString(address)));
}

void AccountPageController::customerServiceTap() {
  if (!s_.complete()) return;
  refreshSupport();
  if (!config_ || config_->crisp.empty()) return s_.notify(texts().noFoundSubscription());
  // The result holds either a ready notice saying why the value was refused, or the target to
  // open.
  auto target = chat::chatTargetFor(config_->crisp);
  if (auto* refused = std::get_if<QString>(&target)) return s_.notify(*refused);
  // The chat page hands the service what this page last fetched.
  auto& chosen = std::get<chat::ChatTarget>(target);
  // Either record may be empty if no load has succeeded yet.
  chosen.account = {user_, subscription_};
  s_.hooks->openChat(chosen);
}

}  // namespace app::account
