/*
 * Answers the views from a map that the test fills and appends each action to one list, so a test
 * can check the wording and the order of the calls.
 */
#pragma once

// Proxy actions that record each call as a line of text, for the view tests.

#include <QFuture>
#include <QPromise>

#include <map>
#include <string>
#include <vector>

#include "app/proxies/proxies_kit.h"

namespace app::proxies::testing {

class FakeProxyActions final : public ProxyActions {
 public:
  std::optional<std::string> savedChoice(const std::string& group) const override {
    auto it = saved.find(group);
    if (it == saved.end()) return std::nullopt;
    return it->second;
  }
  // Only records the call. The map saved is not changed, so a second tap sees the old choice
  // unless the test updates it.
  void updateCurrentSelectedMap(const std::string& group, const std::string& name) override {
    calls.push_back("select " + group + "=" + name);
  }
  void changeProxyDebounce(const std::string& group, const std::string& name) override {
    calls.push_back("change " + group + "=" + name);
  }
  void showNotifier(const std::string& text) override { calls.push_back("notice " + text); }
  QFuture<void> delayTest(const std::vector<std::string>& names, const std::optional<std::string>& testUrl) override {
    // Names A and B with URL U give "test A B @U", and an absent URL leaves nothing after the @.
    std::string line = "test";
    for (const auto& n : names) line += " " + n;
    calls.push_back(line + " @" + testUrl.value_or(""));
    // The future is returned already finished, so code waiting for the test can go on without a
    // network.
    QPromise<void> done;
    done.start();
    done.finish();
    return done.future();
  }

  std::map<std::string, std::string> saved;
  std::vector<std::string> calls;
};

}  // namespace app::proxies::testing
