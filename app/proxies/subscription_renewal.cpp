/*
 * Chains the caller's steps so that a refused address, a failed lookup or a failed update or
 * import ends as a status line, not as a failed future. Outcomes known at once are wrapped in
 * finished futures, which gives the branches one type that unwrap can flatten. The account check
 * comes last and can drop a success as well as an error.
 */
#include "app/proxies/subscription_renewal.h"

#include <QPromise>

#include <memory>

#include "app/l10n/app_localizations.h"

namespace app::proxies {
namespace {

constexpr int kSuccess = 1;
constexpr int kError = 2;

QFuture<MessageData> ready(MessageData line) {
  QPromise<MessageData> p;
  p.start();
  p.addResult(std::move(line));
  p.finish();
  return p.future();
}

MessageData success() {
  return {l10n::AppLocalizations().updateNodeSubscriptionSuccess().toStdString(), kSuccess};
}

std::string errorText(const std::exception_ptr& e) {
  try {
    // An exception_ptr can be read only by throwing it again; a null one falls through to the text
    // below.
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown error";
}

// Runs one step; its failure becomes `prefix` and the error's text.
QFuture<MessageData> step(const std::function<QFuture<void>(const std::string&)>& run, const std::string& url,
                          std::string prefix) {
  QFuture<void> started;
  try {
    // A step may throw before it returns a future; that gets the same prefix as a later failure.
    started = run(url);
  } catch (...) {
    return ready({prefix + errorText(std::current_exception()), kError});
  }
  // The handler for std::exception must come first, as the one without an argument takes whatever
  // is left and has no text to show.
  return started.then([] { return success(); }).onFailed([prefix](const std::exception& e) {
    return MessageData{prefix + e.what(), kError};
  }).onFailed([prefix] { return MessageData{prefix + "unknown error", kError}; });
}

}  // namespace

QFuture<std::optional<MessageData>> renewSubscription(RenewSteps steps) {
  static const std::string kFetchFailed = "获取订阅信息失败: ";
  // The continuations can run after this function has returned, so they share ownership of the
  // steps.
  auto shared = std::make_shared<RenewSteps>(std::move(steps));
  return shared->fetchSubscribeUrl()
      .then([shared](const std::expected<std::optional<std::string>, std::string>& fetched) -> QFuture<MessageData> {
        if (!fetched) return ready({kFetchFailed + fetched.error(), kError});
        if (!*fetched || (*fetched)->empty()) {
          return ready({l10n::AppLocalizations().noFoundSubscription().toStdString(), kError});
        }
        const std::string url = **fetched;
        bool present = false;
        try {
          present = shared->hasSubscriptionProfile();
        } catch (...) {
          return ready({kFetchFailed + errorText(std::current_exception()), kError});
        }
        if (present) return step(shared->updateExisting, url, "更新配置失败: ");
        return step(shared->importNew, url, "导入配置失败: ");
      })
      .unwrap()
      .onFailed([](const std::exception& e) { return MessageData{kFetchFailed + e.what(), kError}; })
      .then([shared](const MessageData& line) -> std::optional<MessageData> {
        // The steps stopped short of storing for an account that went; what
        // they report is no news to the one signed in now.
        if (shared->sameAccount && !shared->sameAccount()) return std::nullopt;
        return line;
      });
}

}  // namespace app::proxies
