/*
 * Downloads, checks and stores profile files. An update is a chain of futures: download, reply
 * headers, UTF-8 repair, the engine's check and last the write, so a failure in an earlier step
 * leaves the old file as it was. Saving content that is already at hand joins the same chain at
 * the repair step. Paths, downloader, check and clock come in as options. The continuations hold a
 * plain pointer to the store, which therefore must outlive the futures it returns.
 */
#include "app/profiles/profile_files.h"

#include <QFileInfo>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "app/common/base/utf8.h"
#include "app/common/path.h"
#include "app/common/print.h"
#include "app/common/private_file.h"
#include "app/common/utils.h"
#include "app/core/bridge.h"
#include "app/core/controller.h"
#include "app/http/request.h"

namespace app::profiles {
namespace {

namespace fs = std::filesystem;
using models::Profile;

// The result is a view into the input and lives no longer than that text.
std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The whole trimmed text must be one number that fits: "12a" leaves the "a" unread and
// "99999999999999999999" overflows, so both give none.
std::optional<std::int64_t> decimal(std::string_view s) {
  s = trim(s);
  // from_chars does not accept a leading "+".
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

/// The single value of a reply header; none when absent. A repeated header fails.
std::optional<std::string> singleHeader(const http::HttpResponse& r, const char* name) {
  const QList<QByteArray> values = r.header(name);
  if (values.isEmpty()) return std::nullopt;
  // A repeat can arrive as separate values or as one value joined with commas, so both forms are
  // tested.
  if (values.size() > 1 || headerLineCount(values[0]) > 1) {
    throw std::runtime_error(std::string("the subscription reply sends the header ") + name + " more than once");
  }
  return values[0].toStdString();
}

/// A subscription's content as well-formed UTF-8, so that the names the
/// engine reads from it are the names the app shows and stores.
QByteArray wellFormed(const QByteArray& content) {
  const std::string_view bytes(content.constData(), static_cast<size_t>(content.size()));
  // Valid content is passed on as it is; only other content is rebuilt.
  return common::isValidUtf8(bytes) ? content : QByteArray::fromStdString(common::validUtf8(bytes));
}

}  // namespace

models::SubscriptionInfo formHString(std::optional<std::string_view> header) {
  models::SubscriptionInfo info;
  if (!header) return info;
  std::map<std::string, std::optional<std::int64_t>, std::less<>> values;
  std::string_view rest = *header;
  for (;;) {
    const auto semi = rest.find(';');
    // After the last ";" `semi` is npos, and substr then takes all that is left.
    const std::string_view part = trim(rest.substr(0, semi));
    // Only "key=value" parts count; a part without "=" (the empty one after a final ";") is skipped.
    if (const auto eq = part.find('='); eq != std::string_view::npos) {
      std::string_view value = part.substr(eq + 1);
      // A second "=" ends the value, so "total=3=4" is read as 3.
      value = value.substr(0, value.find('='));
      // Stored even when it is not a number, so a later bad part still replaces a good one:
      // "upload=5; upload=x" gives 0.
      values[std::string(part.substr(0, eq))] = decimal(value);
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  auto take = [&](std::string_view key) {
    auto it = values.find(key);
    return it == values.end() ? 0 : it->second.value_or(0);
  };
  info.upload = take("upload");
  info.download = take("download");
  info.total = take("total");
  info.expire = take("expire");
  return info;
}

// The pointer leads into `profiles` and must not be used after the vector changes or is gone.
const Profile* getProfile(const std::vector<Profile>& profiles, std::string_view id) {
  for (const auto& p : profiles) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

int headerLineCount(const QByteArray& value) {
  // Starts at one because each comma outside quotes separates two lines. An empty value therefore
  // counts as one.
  int lines = 1;
  bool quoted = false;
  for (qsizetype i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Skips the escaped character, so the \" in "a\", b.yaml" does not close the string and the
    // comma after it is not counted.
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      ++lines;
    }
  }
  return lines;
}

ProfileFiles::ProfileFiles(ProfileFilesOptions options) : options_(std::move(options)) {}

// None without app paths or when they give no path for the id. A path does not mean that the file
// exists.
std::optional<std::string> ProfileFiles::path(const Profile& profile) const {
  if (!options_.paths) return std::nullopt;
  auto p = options_.paths->getProfilePath(profile.id);
  if (!p) return std::nullopt;
  return *p;
}

std::optional<std::string> ProfileFiles::getFile(const Profile& profile) const {
  auto p = path(profile);
  std::error_code ec;
  // The error code form does not throw. A directory at that path counts as no file.
  if (!p || !fs::is_regular_file(*p, ec)) return std::nullopt;
  return p;
}

std::optional<QByteArray> ProfileFiles::readFile(const Profile& profile) const {
  auto p = getFile(profile);
  if (!p) return std::nullopt;
  std::ifstream in(*p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return QByteArray::fromStdString(content);
}

bool ProfileFiles::check(const Profile& profile) const { return getFile(profile).has_value(); }

std::optional<std::int64_t> ProfileFiles::profileLastModified(const Profile& profile) const {
  auto p = getFile(profile);
  if (!p) return std::nullopt;
  const QFileInfo info(QString::fromStdString(*p));
  // Qt gives milliseconds here, so the last three digits of the result are zero.
  return info.lastModified().toMSecsSinceEpoch() * 1000;
}

QFuture<void> ProfileFiles::checked(const Profile& profile, const QByteArray& bytes) {
  // Without an engine check, content is refused and not let through unchecked.
  if (!options_.validate) {
    return QtFuture::makeExceptionalFuture(
        std::make_exception_ptr(std::runtime_error("profiles cannot be checked without the engine")));
  }
  // Tested before the engine is asked, so a profile that has no place to go fails early.
  // `writeFile` tests again because it can be called on its own.
  if (!path(profile) || !options_.paths || !options_.paths->homeDirPath()) {
    return QtFuture::makeExceptionalFuture(
        std::make_exception_ptr(std::runtime_error("no file for the profile " + profile.id)));
  }
  return options_.validate(bytes).then([](const std::string& error) {
    // Turning the error text into an exception makes the steps chained behind it, such as the
    // write, be skipped.
    if (!error.empty()) throw std::runtime_error(error);
  });
}

Profile ProfileFiles::writeFile(const Profile& profile, const QByteArray& bytes) {
  const auto file = path(profile);
  const auto home = options_.paths ? options_.paths->homeDirPath() : common::PathResult::error("no app paths");
  if (!file || !home) throw std::runtime_error("no file for the profile " + profile.id);
  if (std::string e = common::writePrivateFile(*file, bytes, *home); !e.empty()) throw std::runtime_error(e);
  // Reached only after a successful write, so a failed one never yields a record with a new date.
  Profile saved = profile;
  saved.lastUpdateDate = options_.now ? options_.now() : common::DateTime::now();
  return saved;
}

QFuture<Profile> ProfileFiles::saveFile(const Profile& profile, const QByteArray& content) {
  // Repaired before the check, so the engine judges the same bytes that are written.
  const QByteArray bytes = wellFormed(content);
  return checked(profile, bytes).then([this, profile, bytes] { return writeFile(profile, bytes); });
}

QFuture<FetchedProfile> ProfileFiles::fetch(const Profile& profile) {
  if (!options_.download) {
    return QtFuture::makeExceptionalFuture<FetchedProfile>(
        std::make_exception_ptr(std::runtime_error("no downloader")));
  }
  return options_.download(profile.url)
      .then([this, profile](const http::HttpResult& reply) {
        // An exception in this step fails the returned future, so download, header and engine
        // errors reach the caller in one way.
        if (!reply) throw std::runtime_error(reply.error().message);
        const auto disposition = singleHeader(*reply, "content-disposition");
        const auto userinfo = singleHeader(*reply, "subscription-userinfo");
        FetchedProfile fetched{profile, wellFormed(reply->body)};
        if (!fetched.profile.label) {
          fetched.profile.label = common::utils().getFileNameForDisposition(disposition).value_or(profile.id);
        }
        // Without the header this puts zeros in place of the figures from an earlier update.
        fetched.profile.subscriptionInfo = formHString(userinfo);
        // The check is itself a future. unwrap() below flattens the two, so the result is ready
        // only once the engine has answered.
        return checked(fetched.profile, fetched.content).then([fetched] { return fetched; });
      })
      .unwrap();
}

QFuture<Profile> ProfileFiles::update(const Profile& profile) {
  return fetch(profile).then(
      [this](const FetchedProfile& fetched) { return writeFile(fetched.profile, fetched.content); });
}

QFuture<void> ProfileFiles::checkAndUpdate(const Profile& profile) {
  if (check(profile) || profile.url.empty()) return QtFuture::makeReadyFuture();
  // Drops the new record but still passes a failure on to the caller.
  return update(profile).then([](const Profile&) {});
}

QFuture<void> ProfileFiles::autoUpdate(std::vector<Profile> profiles, std::function<void(const Profile&)> store) {
  // One time for the whole pass, so slow downloads do not change which profiles are due.
  const common::DateTime now = options_.now ? options_.now() : common::DateTime::now();
  // Shared because the list is still needed by continuations that run after this call has
  // returned.
  auto due = std::make_shared<std::vector<Profile>>();
  for (auto& p : profiles) {
    if (p.needsAutoUpdate(now)) due->push_back(std::move(p));
  }
  return autoUpdateFrom(std::move(due), 0, std::move(store));
}

QFuture<void> ProfileFiles::autoUpdateFrom(std::shared_ptr<std::vector<Profile>> due, std::size_t index,
                                           std::function<void(const Profile&)> store) {
  if (index >= due->size()) return QtFuture::makeReadyFuture();
  const std::string id = (*due)[index].id;
  // The next profile starts only in the last continuation, so one download runs at a time. `store`
  // runs ahead of the failure handler, so an exception from it is logged too and does not end the
  // pass.
  return update((*due)[index])
      .then([store](const Profile& updated) {
        if (store) store(updated);
      })
      .onFailed([id](const std::exception& e) {
        common::commonPrint().log("auto-update of profile " + id + " failed: " + e.what(), enums::LogLevel::warning);
      })
      .then([this, due, index, store](QFuture<void>) { return autoUpdateFrom(due, index + 1, store); })
      .unwrap();
}

ProfileFiles& profileFiles() {
  // Created on first use and never deleted, so pending continuations keep a valid store until the
  // process ends.
  static auto* instance = [] {
    ProfileFilesOptions o;
    o.paths = &common::appPath();
    o.download = [](const std::string& url) { return http::request().getFileResponseForUrl(url); };
    o.validate = [](const QByteArray& bytes) { return core::coreController().validateConfigFormBytes(bytes); };
    return new ProfileFiles(o);
  }();
  return *instance;
}

}  // namespace app::profiles
