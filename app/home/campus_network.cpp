/*
 * Merges campus lines into a host map and takes them out again by means of a JSON record of what
 * each one replaced; the QObject below drives this through its hooks. toggle() asks for
 * confirmation, then enable() fetches the lines and passes them to run(), while disable() goes to
 * run() directly. run() changes the record, the overlay and the DNS override in one go, then
 * reports once the engine restart has ended. The saved record is what links an enable with a later
 * disable, even in another object. The switch's own state is not set along this path; it comes in
 * through setEnabled().
 */
#include "app/home/campus_network.h"

#include <QHostAddress>
#include <QPointer>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "app/common/base/bounded_json.h"
#include "app/l10n/app_localizations.h"

namespace app::home {

namespace {

std::string text(const char* key) { return l10n::appLocalizations().lookup(QString::fromLatin1(key)).toStdString(); }

// At most 253 characters, in labels of 1 to 63: one alphanumeric, up to 61 more characters with
// hyphens allowed, and a closing alphanumeric. Splitting keeps empty labels, so "a..b" and a
// trailing dot are refused.
bool isHostName(const std::string& name) {
  static const QRegularExpression label(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
  if (name.empty() || name.size() > 253) return false;
  const QStringList labels = QString::fromStdString(name).split('.');
  for (const QString& l : labels)
    if (!label.match(l).hasMatch()) return false;
  return true;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> campusLine(const std::string& line) {
  // Empty parts are kept, so two spaces in a row make three parts and the line is refused.
  const QStringList parts = QString::fromStdString(line).split(' ');
  if (parts.size() != 2) return std::nullopt;
  QHostAddress address;
  // QHostAddress also accepts an IPv6 address with a scope, such as "fe80::1%eth0"; the '%' test
  // keeps those out.
  if (!address.setAddress(parts[0]) || parts[0].contains('%')) return std::nullopt;
  if (!isHostName(parts[1].toStdString())) return std::nullopt;
  // The domain is the key of both map and record, so lower case makes "Portal" and "portal" one
  // entry. The address stays as written.
  return std::pair(parts[0].toStdString(), parts[1].toLower().toStdString());
}

std::pair<models::StringMap, std::vector<CampusEntry>> withCampusHosts(const models::StringMap& hosts,
                                                                         const std::vector<std::string>& lines) {
  models::StringMap out = hosts;
  std::vector<CampusEntry> record;
  for (const std::string& line : lines) {
    const auto parsed = campusLine(line);
    if (!parsed) continue;
    const auto& [address, domain] = *parsed;
    auto it = std::find_if(record.begin(), record.end(), [&](const CampusEntry& e) { return e.domain == domain; });
    if (it != record.end()) {
      // A repeated domain changes the address only; `previous` was settled at its first line and
      // must stay.
      it->address = address;
    } else {
      const std::string* before = hosts.find(domain);
      record.push_back({domain, address, before ? std::optional(*before) : std::nullopt});
    }
    out.set(domain, address);
  }
  return {out, record};
}

models::StringMap withoutCampusHosts(const models::StringMap& hosts, const std::vector<CampusEntry>& record) {
  models::StringMap out = hosts;
  for (const CampusEntry& e : record) {
    // A domain missing by now was removed since, so it is not brought back either.
    const std::string* now = out.find(e.domain);
    if (!now || *now != e.address) continue;  // changed by the user since: theirs now
    if (e.previous) out.set(e.domain, *e.previous);
    else out.erase(e.domain);
  }
  return out;
}

std::string campusRecordJson(const std::vector<CampusEntry>& record) {
  nlohmann::json list = nlohmann::json::array();
  for (const CampusEntry& e : record) {
    nlohmann::json item = {{"domain", e.domain}, {"address", e.address}};
    // Written as null when there was none; the reader takes a non-string as no previous entry.
    item["previous"] = e.previous ? nlohmann::json(*e.previous) : nlohmann::json();
    list.push_back(std::move(item));
  }
  return list.dump();
}

std::vector<CampusEntry> campusRecordFrom(const std::string& json) {
  std::vector<CampusEntry> out;
  const nlohmann::json list = common::parseJson(json);
  if (!list.is_array()) return out;
  for (const nlohmann::json& item : list) {
    // The object test must come first, because value() throws on other types. A missing key reads
    // as null and so drops the item.
    if (!item.is_object() || !item.value("domain", nlohmann::json()).is_string() ||
        !item.value("address", nlohmann::json()).is_string())
      continue;
    CampusEntry e{item["domain"].get<std::string>(), item["address"].get<std::string>(), std::nullopt};
    if (item.contains("previous") && item["previous"].is_string()) e.previous = item["previous"].get<std::string>();
    out.push_back(std::move(e));
  }
  return out;
}

CampusNetwork::CampusNetwork(CampusHooks hooks, QObject* parent) : QObject(parent), hooks_(std::move(hooks)) {}

void CampusNetwork::setEnabled(bool on) {
  if (on == enabled_) return;
  enabled_ = on;
  emit enabledChanged();
}

void CampusNetwork::toggle(bool on) {
  emit enabledChanged();  // the switch shows the stored state until the settings change
  if (!on) {
    if (isShown()) (void)disable();
    return;
  }
  QFuture<bool> asked;
  if (hooks_.confirm) {
    asked = hooks_.confirm();
  } else {
    // Ends a question still open with "no", so one confirmation cannot enable twice.
    if (pendingConfirm_) pendingConfirm_->complete(false);
    pendingConfirm_ = std::make_shared<common::Completer<bool>>();
    // Taken before the signal: a slot may answer at once, and answerConfirm() empties
    // `pendingConfirm_`.
    asked = pendingConfirm_->future();
    emit confirmRequested();
  }
  QPointer<CampusNetwork> self(this);
  // The card may have gone while the question was open, so it is checked again with the answer.
  asked.then(this, [self](bool yes) {
    if (self && yes && self->isShown()) (void)self->enable();
  });
}

void CampusNetwork::answerConfirm(bool yes) {
  if (!pendingConfirm_) return;
  // Cleared before completing, so a second answer finds nothing and a question raised meanwhile is
  // not lost.
  auto pending = std::move(pendingConfirm_);
  pending->complete(yes);
}

void CampusNetwork::showProgress(const std::string& text) {
  ++progressId_;
  progress_ = QString::fromStdString(text);
  emit progressChanged();
}

void CampusNetwork::closeProgress() {
  // A delayed close belongs to the dialog it was asked for. If closeProgress() sees id 1 and
  // showProgress() then makes it 2, the late close leaves the new text alone.
  const int id = progressId_;
  auto close = [this, id] {
    if (id != progressId_ || progress_.isEmpty()) return;
    progress_.clear();
    emit progressChanged();
  };
  if (!hooks_.closeDelay) return close();
  QPointer<CampusNetwork> self(this);
  hooks_.closeDelay().then(this, [self, close] {
    if (self) close();
  });
}

QFuture<void> CampusNetwork::enable() {
  QPointer<CampusNetwork> self(this);
  return hooks_.fetchCampusHosts()
      .then(this,
            [self](const std::optional<std::vector<std::string>>& lines) -> QFuture<void> {
              if (!self) return QtFuture::makeReadyFuture();
              const bool shown = self->isShown();
              // No configuration and an empty list end alike, with settings and engine untouched.
              if (!lines || lines->empty()) {
                if (shown) self->hooks_.message(text("campusConfigNotFound"), text("campusConfigNotFound"));
                return QtFuture::makeReadyFuture();
              }
              // run() returns a future of its own; unwrap() below makes the caller wait for the
              // restart too.
              return self->run(true, *lines);
            })
      .unwrap();
}

QFuture<void> CampusNetwork::disable() { return run(false, {}); }

QFuture<void> CampusNetwork::run(bool on, const std::vector<std::string>& lines) {
  const char* failedKey = on ? "campusNetworkEnableFailed" : "campusNetworkDisableFailed";
  const char* doneKey = on ? "campusNetworkEnabled" : "campusNetworkDisabled";
  QPointer<CampusNetwork> self(this);
  auto shown = [self] { return self && self->isShown(); };
  auto failed = [self, shown, failedKey](const std::string& error) {
    if (!self) return;
    self->closeProgress();
    if (shown()) self->hooks_.message(text(failedKey), text(failedKey) + ": " + error);
  };
  showProgress(text(on ? "enablingCampusNetwork" : "disablingCampusNetwork"));
  try {
    models::KorvoConfig overlay = hooks_.overlay();
    if (on) {
      // Enabling twice keeps the first record: the user's entries are what it replaced.
      std::vector<CampusEntry> kept = campusRecordFrom(hooks_.loadRecord());
      const models::StringMap base = withoutCampusHosts(overlay.hosts, kept);
      auto [hosts, record] = withCampusHosts(base, lines);
      overlay.hosts = std::move(hosts);
      // Saved before the overlay changes, so the entries about to be replaced are already on
      // record.
      hooks_.saveRecord(campusRecordJson(record));
    } else {
      overlay.hosts = withoutCampusHosts(overlay.hosts, campusRecordFrom(hooks_.loadRecord()));
      hooks_.saveRecord("");
    }
    overlay.dns.useHosts = on;
    hooks_.setOverlay(overlay);
    hooks_.setOverrideDns(on);
    hooks_.pushKorvoConfig();
    if (shown()) {
      closeProgress();
      showProgress(text("campusNetworkLaunched"));
    }
  } catch (const std::exception& e) {
    // The engine is not restarted after an exception here, and whatever was stored before it
    // stays.
    failed(e.what());
    return QtFuture::makeReadyFuture();
  }
  return hooks_.restartCore()
      .then(this,
            [self, shown, doneKey] {
              if (!self) return;
              self->closeProgress();
              if (shown()) self->hooks_.message(text(doneKey), text(doneKey));
            })
      .onFailed(this, [failed](const std::exception& e) { failed(e.what()); })
      .onFailed(this, [failed] { failed("unknown error"); });
}

}  // namespace app::home
