#pragma once

// The subscription check of the home frame: once per frame (and again after
// a payment) it fetches the account's subscription, publishes its status and
// brings the "data" profile in line with it, then, 500 ms later, measures the
// delay of every distinct node once. Everything runs on the event loop; each
// step is a future from the host, and a frame that is torn down ends its
// check at its next step. One check serves every frame in turn: each mount
// numbers a new frame, and a check's steps stop once their frame is not the
// one up.

#include <QFuture>
#include <QObject>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/home/subscription_import.h"
#include "app/profiles/profile_files.h"

namespace app::home {

/// What the check reaches of the app. Futures fail with an exception whose
/// text is the error text.
struct SubscriptionCheckHost {
  /// The sign-in token the panel client holds; none when signed out.
  std::function<std::optional<std::string>()> token;
  std::function<QFuture<models::SubscribeInfo>()> fetchSubscribeInfo;
  /// Stores the record as the account's subscription; false when that fails.
  std::function<bool(const models::SubscribeInfo&)> storeSubscribeInfo;
  std::function<std::vector<models::Profile>()> profiles;
  std::function<std::optional<std::string>()> panelHost;
  std::function<std::int64_t()> nowMicros;
  /// Re-applies the current profile quietly.
  std::function<QFuture<void>()> applyProfile;
  std::function<QFuture<void>(const std::string& id)> deleteProfile;
  /// Downloads a profile and has the engine check it; stores nothing.
  std::function<QFuture<profiles::FetchedProfile>(const models::Profile& profile)> downloadProfile;
  /// Stores a downloaded new profile, makes it current and loads its groups.
  /// The file and the profile list are written at once, before any wait.
  std::function<QFuture<void>(const profiles::FetchedProfile& fetched)> storeProfile;
  /// Stores a copy with a new URL (re-applied quietly when current).
  std::function<QFuture<void>(const models::Profile& profile)> setProfileAndAutoApply;
  /// Writes a downloaded profile over the stored one (re-applied quietly when
  /// current), at once, before any wait. Fails with `StoreDropped` when the
  /// stored one was deleted meanwhile; so does the copy above.
  std::function<QFuture<void>(const profiles::FetchedProfile& fetched)> storeUpdatedProfile;
  std::function<std::vector<models::Group>()> currentGroups;
  std::function<QFuture<void>(const std::vector<std::string>& names, const std::optional<std::string>& testUrl)>
      delayTest;
  std::function<void(const std::string& line)> log;
  /// Shows a transient notice to the user (may be empty).
  std::function<void(const std::string& text)> notify;
};

/// Thrown by a step that would store the "data" profile for a frame or an
/// account gone meanwhile, or write over a profile deleted meanwhile: the
/// run ends without a word.
struct StoreDropped : std::runtime_error {
  explicit StoreDropped(const std::string& why = "the account went meanwhile") : std::runtime_error(why) {}
};

/// The account a run began for, known by the sign-in token the panel client
/// held then (none when signed out). The sign-out deletes the "data" profile,
/// so a run that stores one after it would hand this account's subscription
/// to the next sign-in: each store asks first.
class SignedInAccount {
 public:
  explicit SignedInAccount(std::function<std::optional<std::string>()> token)
      : token_(std::move(token)), began_(token_()) {}
  const std::optional<std::string>& began() const { return began_; }
  /// Whether the panel client still holds the token the run began with.
  bool unchanged() const { return token_() == began_; }
  /// Throws `StoreDropped` unless unchanged.
  void keep() const {
    if (!unchanged()) throw StoreDropped{};
  }

 private:
  std::function<std::optional<std::string>()> token_;
  std::optional<std::string> began_;
};

/// `text` with the subscription address, its query values and its path
/// segments that look like tokens replaced by "***".
std::string withoutSubscriptionSecrets(std::string text, const std::string& url);

class SubscriptionCheck : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  Q_PROPERTY(bool statusValid READ statusValid NOTIFY statusChanged)
  Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusChanged)

 public:
  explicit SubscriptionCheck(SubscriptionCheckHost host, QObject* parent = nullptr);

  /// A new frame is up: its own check runs, and payments re-check while it
  /// stays. Returns the frame's number, which its tear-down names.
  Q_INVOKABLE int mount();
  /// Starts the check unless this frame already ran one.
  Q_INVOKABLE void check();
  /// After a payment: a new check, overlay and all.
  Q_INVOKABLE void recheck();
  /// A payment went through: a new check while a frame is up, else nothing.
  void paymentSucceeded() {
    if (mounted_ && !tornDown_) recheck();
  }
  /// The frame numbered `frame` is gone: its check's later steps end without
  /// touching anything. A page replaced by a sign-out is deleted once its exit
  /// is over, which can be after the next sign-in's frame is up: the tear-down
  /// of an earlier frame leaves the frame up alone.
  Q_INVOKABLE void tearDown(int frame) {
    if (frame != frame_) return;
    mounted_ = false;
    tornDown_ = true;
  }
  /// The account card's reading of the subscription it loaded.
  void publish(SubscriptionStatus status) { setStatus(std::move(status)); }
  /// The pause before the delay test.
  void setDelayTestPause(int msecs) { delayPause_ = msecs; }

  bool loading() const { return loading_; }
  const SubscriptionStatus& status() const { return status_; }
  bool statusValid() const { return status_.isValid; }
  QString statusMessage() const { return QString::fromStdString(status_.message.value_or("")); }

 signals:
  void loadingChanged();
  void statusChanged();
  /// The check ended (the delay test may still be to come).
  void checkEnded();
  /// The delay test ended or was skipped.
  void delayTestEnded();

 private:
  /// Whether the frame numbered `frame` is the one up and not torn down.
  bool alive(int frame) const { return frame == frame_ && !tornDown_; }
  /// Throws `StoreDropped` unless the frame is alive and `account` unchanged.
  void keep(int frame, const SignedInAccount& account) const;
  void setStatus(SubscriptionStatus status);
  void setLoading(bool on);
  void end(int frame);
  /// Ends the check; the delay test follows.
  void endThenTest(int frame);
  void fail(int frame, const std::string& text);
  void afterRecord(int frame, const SignedInAccount& account, const models::SubscribeInfo& info);
  /// The end of the import and of the update: the download lands and is
  /// stored with `store` while the frame and the account last, and the
  /// account is asked again once the store (its re-apply included) is over.
  /// Then `stored` runs, or `failed` with the error text; a run dropped on
  /// the way, or one whose account went, ends without a word.
  void storeDownload(int frame, const SignedInAccount& account, QFuture<profiles::FetchedProfile> downloaded,
                     std::function<QFuture<void>(const profiles::FetchedProfile&)> store, std::function<void()> stored,
                     std::function<void(const std::string& why)> failed);
  void scheduleDelayTest(int frame);
  void runDelayTest(int frame);
  std::string errorText(const std::exception_ptr& e) const;

  SubscriptionCheckHost host_;
  SubscriptionStatus status_;
  bool checked_ = false;
  bool mounted_ = false;
  bool loading_ = false;
  bool tornDown_ = false;
  int frame_ = 0;  // the number of the frame up (or last up)
  int delayPause_ = 500;
  std::string url_;  // the address in use, kept out of error texts
};

}  // namespace app::home
