#pragma once

// The support pages' tests: the account pages' fixture (the fake panel behind
// the real panel client, a virtual clock), signed in, with a recording dialog
// service and snack bars, and the steady clock on the virtual one.

#include <utility>

#include "app/pages/page_fixture.h"
#include "app/support/support_services.h"
#include "app/testing/fake_dialogs.h"

namespace app::support {

using Json = nlohmann::ordered_json;

/// The support pages' services over the account pages' fixture `Base`.
template <class Base>
class SupportFixture : public Base {
 protected:
  using Base::await;
  using Base::clock;
  using Base::control;
  using Base::fake;
  using Base::panel;
  using Base::post;

  void SetUp() override {
    Base::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
    panel.setBaseUrl(fake.apiBase());
    panel.saveToken("tok-7f3a");
    clock.advance(std::chrono::hours(1));
  }

  SupportServices supportServices() {
    SupportServices s;
    s.panel = &panel;
    s.dialogs = &dialogs;
    s.scheduler = &clock;
    s.notify = [this](const QString& text, Tone tone) { snacks.push_back({text, tone}); };
    s.now = [this] { return clock.now(); };
    return s;
  }

  /// The requests the fake panel got for `path` (under /api/v1), in order.
  std::vector<Json> requestsTo(const QString& path) {
    auto r = await(control.get(fake.url("/_requests")));
    std::vector<Json> out;
    for (const auto& q : Json::parse(r->body.toStdString()))
      if (QString::fromStdString(q["path"]) == "/api/v1" + path) out.push_back(q);
    return out;
  }
  /// Makes the fake panel answer `path` (under /api/v1) `times` times with `status` and `body`.
  void scriptTimes(const std::string& path, int times, int status, const Json& body) {
    post("/_script", {{"path", "/api/v1" + path}, {"status", status}, {"body", body}, {"times", times}});
  }

  testing::FakeDialogService dialogs;
  std::vector<std::pair<QString, Tone>> snacks;
};

using SupportTest = SupportFixture<pages::PageTest>;

}  // namespace app::support
