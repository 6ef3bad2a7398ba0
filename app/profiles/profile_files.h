#pragma once

// The file store of the profiles: one file per profile in the profiles
// directory, replaced only by content the engine has read as a
// configuration; the download of a profile from its URL with the label and
// traffic figures its reply headers give.

#include <QByteArray>
#include <QFuture>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/base/datetime.h"
#include "app/http/http_client.h"
#include "app/models/profile.h"

namespace app::common {
class AppPath;
}

namespace app::profiles {

/// The figures of a "subscription-userinfo" header: parts split at ";", each
/// "key=value"; upload, download, total and expire from decimal values, 0
/// where absent or not a number; a later part replaces an earlier one.
models::SubscriptionInfo formHString(std::optional<std::string_view> header);

/// The first profile with `id`, or null.
const models::Profile* getProfile(const std::vector<models::Profile>& profiles, std::string_view id);

/// How many header lines a received header value holds: the platform client
/// joins repeated lines with ", ", and neither header this store reads has a
/// comma outside a quoted string in one line.
int headerLineCount(const QByteArray& value);

struct ProfileFilesOptions {
  const common::AppPath* paths = nullptr;
  /// The profile download (`getFileResponseForUrl` of the app's requests).
  std::function<QFuture<http::HttpResult>(const std::string& url)> download;
  /// The engine's check of new content: "" when it reads as a configuration,
  /// else the error text (an unanswered check is an error, not a pass).
  std::function<QFuture<std::string>(const QByteArray& bytes)> validate;
  std::function<common::DateTime()> now;  // local time; the system clock when none
};

/// A downloaded profile the engine accepted, not yet written to its file.
struct FetchedProfile {
  models::Profile profile;  // with its label and figures from the reply
  QByteArray content;
};

/// The operations of a profile's file. Failing operations fail their future
/// with a `std::runtime_error` holding the text the user reads.
class ProfileFiles {
 public:
  explicit ProfileFiles(ProfileFilesOptions options);

  /// Downloads the profile's URL, takes the label (the profile's own, else the
  /// reply's file name, else the id) and the figures, and saves the body
  /// through `saveFile`. A header sent twice fails it; so does any download
  /// failure, with nothing written.
  QFuture<models::Profile> update(const models::Profile& profile);
  /// The first half of `update`: downloads and has the engine check the body,
  /// writing nothing, so the caller decides whether to keep it (`writeFile`).
  QFuture<FetchedProfile> fetch(const models::Profile& profile);
  /// Writes content the engine accepted to the profile file at once: the
  /// profile with lastUpdateDate now. Throws `std::runtime_error` when the
  /// file cannot be written.
  models::Profile writeFile(const models::Profile& profile, const QByteArray& bytes);
  /// Has the engine check `bytes`, then writes them to the profile file: the
  /// profile with lastUpdateDate now and isUpdating false. Content the engine
  /// refuses fails with its error and leaves the old file in place.
  QFuture<models::Profile> saveFile(const models::Profile& profile, const QByteArray& bytes);
  /// The profile file's path when the file exists; reading creates nothing.
  std::optional<std::string> getFile(const models::Profile& profile) const;
  /// The profile file's content; none when it is missing or does not read.
  std::optional<QByteArray> readFile(const models::Profile& profile) const;
  /// Whether the profile file exists.
  bool check(const models::Profile& profile) const;
  /// `update` when the file is missing and the URL is not empty; the new record is not kept.
  QFuture<void> checkAndUpdate(const models::Profile& profile);
  /// Last modification of the profile file in microseconds since the epoch; none when missing.
  std::optional<std::int64_t> profileLastModified(const models::Profile& profile) const;

  /// One auto-update pass over `profiles` at `now`: each profile due
  /// (`needsAutoUpdate`) is updated in turn and handed to `store`; a failure
  /// is written to the app log at level warning and the pass goes on.
  QFuture<void> autoUpdate(std::vector<models::Profile> profiles,
                           std::function<void(const models::Profile&)> store);

 private:
  QFuture<void> autoUpdateFrom(std::shared_ptr<std::vector<models::Profile>> due, std::size_t index,
                               std::function<void(const models::Profile&)> store);
  std::optional<std::string> path(const models::Profile& profile) const;
  /// Has the engine check `bytes` as the content of the profile's file.
  QFuture<void> checked(const models::Profile& profile, const QByteArray& bytes);

  ProfileFilesOptions options_;
};

}  // namespace app::profiles

namespace app::profiles {

/// The process-wide profile files over the app's paths, the app's requests
/// and the engine's check.
ProfileFiles& profileFiles();

}  // namespace app::profiles
