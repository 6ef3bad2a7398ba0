#pragma once

// The account page's tests: the account pages' fixture (the fake panel behind
// the real panel client, recording navigator and session hooks, stored
// entries in memory, a virtual clock), signed in, with the remote
// configuration, the clipboard, the URL launcher and the wall clock in the
// test's hands.

#include <QPointer>
#include <QUrl>

#include <chrono>
#include <optional>
#include <vector>

#include "app/account/account_services.h"
#include "app/pages/page_fixture.h"
#include "app/providers/user_data.h"

namespace app::account {

using Json = nlohmann::ordered_json;

/// The account screens' services over the account pages' fixture `Base`.
template <class Base>
class AccountFixture : public Base {
 protected:
  using Base::fake;
  using Base::panel;
  using Base::hooks;
  using Base::prefs;
  using Base::nav;
  using Base::notices;
  using Base::control;
  using Base::post;
  using Base::await;

  static constexpr const char* kToken = "tok-7f3a";

  void SetUp() override {
    Base::SetUp();
    panel.setBaseUrl(fake.apiBase());
    panel.saveToken(kToken);
    api::PanelClient::resetCurrencySymbol();
    providers::userInfoProvider().clearUserInfo();
    providers::subscribeInfoProvider().clearSubscribeInfo();
  }

  AccountServices accountServices() {
    AccountServices s;
    s.panel = &panel;
    s.hooks = &hooks;
    s.preferences = &prefs;
    s.navigator = &nav;
    s.remoteConfig = [this] { return remote; };
    s.watchRemoteConfig = [this](QObject* context, std::function<void()> fn) {
      configWatchers.push_back({QPointer(context), std::move(fn)});
    };
    s.notify = [this](const QString& text) { notices.push_back(text); };
    s.setClipboard = [this](const QString& text) { copied = text; };
    s.openUrl = [this](const QUrl& url) { opened.push_back(url); };
    s.now = [this] { return wallClock; };
    return s;
  }

  /// Sets the fake panel's account figures (see fake_panel.py's /_account).
  void setAccount(const Json& figures) { post("/_account", figures); }
  /// The requests the fake panel got for `path` (under /api/v1), in order.
  std::vector<Json> requestsTo(const QString& path) {
    auto r = await(control.get(fake.url("/_requests")));
    std::vector<Json> out;
    for (const auto& q : Json::parse(r->body.toStdString()))
      if (QString::fromStdString(q["path"]) == "/api/v1" + path) out.push_back(q);
    return out;
  }

  /// A configuration with every switch on and every text empty.
  static models::RemoteConfig baseConfig() {
    models::RemoteConfig c;
    c.trafficDetails = 1;
    c.onlineTicket = 1;
    return c;
  }

  /// Sets a new remote configuration and tells the watchers.
  void publishConfig(std::optional<models::RemoteConfig> config) {
    remote = std::move(config);
    for (auto& [context, fn] : configWatchers)
      if (context) fn();
  }

  std::optional<models::RemoteConfig> remote;
  std::vector<std::pair<QPointer<QObject>, std::function<void()>>> configWatchers;
  std::optional<QString> copied;
  std::vector<QUrl> opened;
  std::chrono::milliseconds wallClock{std::chrono::seconds(1765900000)};
};

using AccountTest = AccountFixture<pages::PageTest>;

}  // namespace app::account
