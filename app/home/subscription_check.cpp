/*
 * Fetches the account's subscription record, turns it into a status and carries out the import
 * plan made from it. Control goes from mount or recheck through check and afterRecord into chains
 * of futures that lead to end, directly or by way of fail or endThenTest. The handlers capture the
 * frame number and often the account they began with, since either can change while a future is
 * pending; alive and keep compare them with the present. New and updated profiles are both stored
 * through storeDownload. Exception texts pass through errorText, which masks the address held in
 * url_.
 */
#include "app/home/subscription_check.h"

#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <stdexcept>

namespace app::home {

namespace {

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  // An empty search text matches at each position, so the loop would insert without end. Resuming
  // after the inserted text also keeps a replacement from being searched again.
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

std::string withoutSubscriptionSecrets(std::string text, const std::string& url) {
  if (url.empty()) return text;
  // The whole address goes first, since masking one of its parts earlier would stop it from
  // matching.
  replaceAll(text, url, "***");
  const QUrl parsed(QString::fromStdString(url));
  for (const auto& [name, value] : QUrlQuery(parsed).queryItems(QUrl::FullyDecoded)) {
    // Short values stay, because masking them would blot out ordinary words. The two spellings are
    // measured separately: "a/b" has 3 characters and is left, while its encoded form "a%2Fb" has
    // 5 and is masked.
    if (value.size() >= 4) replaceAll(text, value.toStdString(), "***");
    const QString encoded = QUrl::toPercentEncoding(value);
    if (encoded.size() >= 4) replaceAll(text, encoded.toStdString(), "***");
  }
  // Path segments long enough to be tokens (panels also put them in the path).
  for (const QString& segment : parsed.path().split('/', Qt::SkipEmptyParts))
    if (segment.size() >= 16) replaceAll(text, segment.toStdString(), "***");
  return text;
}

SubscriptionCheck::SubscriptionCheck(SubscriptionCheckHost host, QObject* parent)
    : QObject(parent), host_(std::move(host)) {}

// A null pointer, or an exception not derived from std::exception, gives "unknown error".
std::string SubscriptionCheck::errorText(const std::exception_ptr& e) const {
  std::string text = "unknown error";
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    text = ex.what();
  } catch (...) {
  }
  return withoutSubscriptionSecrets(text, url_);
}

void SubscriptionCheck::setStatus(SubscriptionStatus status) {
  if (tornDown_ || status == status_) return;
  status_ = std::move(status);
  emit statusChanged();
}

void SubscriptionCheck::setLoading(bool on) {
  if (loading_ == on) return;
  loading_ = on;
  emit loadingChanged();
}

void SubscriptionCheck::end(int frame) {
  // A check whose frame was replaced must not clear the loading flag the newer frame is using. The
  // signal is sent either way, so a listener can't take it as proof that the frame is still up.
  if (alive(frame)) setLoading(false);
  emit checkEnded();
}

void SubscriptionCheck::endThenTest(int frame) {
  end(frame);
  scheduleDelayTest(frame);
}

void SubscriptionCheck::keep(int frame, const SignedInAccount& account) const {
  if (!alive(frame)) throw StoreDropped{};
  account.keep();
}

void SubscriptionCheck::fail(int frame, const std::string& text) {
  host_.log("检查订阅状态失败: " + text);
  if (alive(frame)) setStatus(SubscriptionStatus::checkFailed());
  end(frame);
}

// Raising the number makes the pending steps of earlier frames fail alive. The flags must be reset
// before check, which returns at once when either is set.
int SubscriptionCheck::mount() {
  ++frame_;
  mounted_ = true;
  tornDown_ = false;
  checked_ = false;
  check();
  return frame_;
}

// The frame number stays the same, so the new check belongs to the frame already up.
void SubscriptionCheck::recheck() {
  checked_ = false;
  check();
}

void SubscriptionCheck::check() {
  if (checked_ || tornDown_) return;
  checked_ = true;
  // Copied because frame_ may have moved on by the time a handler runs.
  const int frame = frame_;
  setLoading(true);
  const SignedInAccount account(host_.token);
  if (!account.began()) {
    setStatus(SubscriptionStatus::signInFirst());
    end(frame);
    return;
  }
  QFuture<models::SubscribeInfo> fetch;
  try {
    // The host may throw before it hands back a future; that ends the same way as a future that
    // fails.
    fetch = host_.fetchSubscribeInfo();
  } catch (...) {
    fail(frame, errorText(std::current_exception()));
    return;
  }
  fetch.then(this, [this, frame, account](const models::SubscribeInfo& info) {
         if (!alive(frame)) return end(frame);
         try {
           afterRecord(frame, account, info);
         } catch (...) {
           fail(frame, errorText(std::current_exception()));
         }
       })
      .onFailed(this, [this, frame] { fail(frame, errorText(std::current_exception())); })
      .onCanceled(this, [this, frame] { fail(frame, "canceled"); });
}

void SubscriptionCheck::storeDownload(int frame, const SignedInAccount& account,
                                      QFuture<profiles::FetchedProfile> downloaded,
                                      std::function<QFuture<void>(const profiles::FetchedProfile&)> store,
                                      std::function<void()> stored,
                                      std::function<void(const std::string& why)> failed) {
  downloaded
      .then(this,
            [this, frame, account, store](const profiles::FetchedProfile& fetched) {
              // The last test before storing. It belongs in the same step as the store, as the
              // account or the frame can go during the download.
              keep(frame, account);
              return store(fetched);
            })
      .unwrap()
      .then(this,
            [account, stored] {
              // Only the account is asked again here. A frame that went during the store does not
              // undo it, and the steps after `stored` test the frame themselves.
              account.keep();
              stored();
            })
      .onFailed(this, [this, frame](const StoreDropped&) { end(frame); })
      .onFailed(this,
                [this, frame, account, failed] {
                  // What fails once the account went is the sign-out's doing.
                  if (!account.unchanged()) return end(frame);
                  failed(errorText(std::current_exception()));
                })
      .onCanceled(this, [this, frame] { end(frame); });
}

void SubscriptionCheck::afterRecord(int frame, const SignedInAccount& account, const models::SubscribeInfo& info) {
  bool valid = false;
  // When the record can't be stored, the status shown stays as it was and the plan is made with
  // valid false.
  if (host_.storeSubscribeInfo(info)) {
    // Microseconds become whole seconds, rounded down: 2500000 gives 2.
    const SubscriptionStatus status = SubscriptionStatus::of(info, host_.nowMicros() / 1000000);
    valid = status.isValid;
    setStatus(status);
  }
  const ImportPlan plan = planImport(valid, info, host_.profiles(), host_.panelHost(), host_.nowMicros());
  // Set before the profile steps begin, so that their error texts are masked with this address.
  url_ = info.subscribeUrl.value_or("");
  using Kind = ImportPlan::Kind;
  // A failed update leaves the profile as it was; the delay test still runs.
  const auto updateFailed = [this, frame](const std::string& why) {
    host_.log("更新订阅配置失败: " + why);
    endThenTest(frame);
  };
  switch (plan.kind) {
    case Kind::nothing:
      return end(frame);
    case Kind::removeData:
      host_.deleteProfile(kSubscriptionProfileId)
          .then(this, [this, frame] { end(frame); })
          .onFailed(this, [this, frame] {
            host_.log(std::string("删除订阅配置文件失败: ") + kSubscriptionProfileId + ", 错误: " +
                      errorText(std::current_exception()));
            end(frame);
          });
      return;
    case Kind::reapplyOnly:
      // Here a failed re-apply replaces the status with the failed one, unlike the next case,
      // which only logs it.
      host_.applyProfile().then(this, [this, frame] { end(frame); }).onFailed(this, [this, frame] {
        fail(frame, errorText(std::current_exception()));
      });
      return;
    case Kind::reapplyAndTest:
      // A present subscription profile: a failed re-apply is an update failure,
      // the status stays valid and the delay test still runs.
      host_.applyProfile()
          .then(this, [this, frame] { endThenTest(frame); })
          .onFailed(this, [this, updateFailed] { updateFailed(errorText(std::current_exception())); });
      return;
    case Kind::update: {
      // Copied out because the plan is a local and is gone when the handlers run.
      const models::Profile profile = *plan.profile;
      const bool moved = plan.moved;
      url_ = profile.url;
      QFuture<profiles::FetchedProfile> downloaded =
          host_.applyProfile()
              .then(this,
                    [this, frame, account, profile, moved] {
                      // The re-apply was a wait, so frame and account are tested before a moved
                      // address is written to the stored profile. A throw here skips the download
                      // and reaches storeDownload's handlers as a dropped run.
                      keep(frame, account);
                      host_.log("更新订阅配置");
                      // Both branches give a future, so the download starts after the copy with
                      // the new address is stored, or straight on when nothing moved.
                      return moved ? host_.setProfileAndAutoApply(profile) : QtFuture::makeReadyFuture();
                    })
              .unwrap()
              .then(this, [this, profile] { return host_.downloadProfile(profile); })
              .unwrap();
      storeDownload(frame, account, std::move(downloaded), host_.storeUpdatedProfile,
                    [this, frame] { endThenTest(frame); }, updateFailed);
      return;
    }
    case Kind::create:
      url_ = plan.profile->url;
      host_.log("开始加载订阅配置");
      storeDownload(
          frame, account, host_.downloadProfile(*plan.profile), host_.storeProfile,
          [this, frame] {
            host_.log("订阅配置加载成功");
            endThenTest(frame);
          },
          [this, frame](const std::string& why) {
            // Nothing was imported: the user is told why, in the words of the
            // node selector's import.
            host_.log("订阅配置加载失败: " + why);
            // The log gets the reason in any case, the user only while the frame is up and a
            // notify hook is set.
            if (alive(frame) && host_.notify) host_.notify("导入配置失败: " + why);
            end(frame);
          });
      return;
  }
}

void SubscriptionCheck::scheduleDelayTest(int frame) {
  if (!alive(frame)) return;
  // The frame is tested again when the timer fires, as it can be torn down during the pause. The
  // test is then dropped without delayTestEnded.
  QTimer::singleShot(delayPause_, this, [this, frame] {
    try {
      runDelayTest(frame);
    } catch (...) {
      host_.log("自动测试延迟失败: " + errorText(std::current_exception()));
      emit delayTestEnded();
    }
  });
}

void SubscriptionCheck::runDelayTest(int frame) {
  if (!alive(frame)) return;
  const std::vector<models::Group> groups = host_.currentGroups();
  if (groups.empty()) {
    host_.log("没有可用的节点组，跳过延迟测试");
    emit delayTestEnded();
    return;
  }
  host_.log("开始自动测试节点延迟...");
  const DelayTargets targets = delayTargets(groups);
  // Groups can exist without yielding a name to test, so this is a separate way out, and it too
  // signals the end.
  if (targets.names.empty()) {
    host_.log("没有可用的节点，跳过延迟测试");
    emit delayTestEnded();
    return;
  }
  host_.log("准备测试 " + std::to_string(targets.names.size()) + " 个唯一节点的延迟");
  // The names are already distinct, so a node listed in several groups is measured once.
  host_.delayTest(targets.names, targets.testUrl)
      .then(this,
            [this, frame] {
              if (alive(frame)) host_.log("节点延迟测试完成");
              // Sent even when the frame has gone meanwhile; only the log line depends on it.
              emit delayTestEnded();
            })
      .onFailed(this, [this] {
        host_.log("延迟测试失败: " + errorText(std::current_exception()));
        emit delayTestEnded();
      });
}

}  // namespace app::home
