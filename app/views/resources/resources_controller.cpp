/*
 * Serves four geodata rows to the view and turns its edits and syncs into a settings write or an
 * engine request. Addresses and file details are read anew on each rows() call; the controller
 * itself stores just a busy flag per row, and rowsChanged tells the view to read again. An edit
 * goes from submitUrl into the shared settings and comes back through their changed signal. A sync
 * passes a job to the safeRun hook, and both the job's end and the hook's answer clear the flag.
 * appResourcesHooks ties the hooks to the running app.
 */
#include "app/views/resources/resources_controller.h"

#include <QDateTime>
#include <QFileInfo>
#include <QPointer>
#include <QVariantMap>

#include <stdexcept>

#include "app/common/path.h"
#include "app/common/string.h"
#include "app/controller/app_controller.h"
#include "app/core/service.h"
#include "app/l10n/app_localizations.h"
#include "app/state/global_state.h"

namespace app::views::resources {
namespace {

std::string joinHome(const std::string& home, const char* fileName) {
  return QFileInfo(QString::fromStdString(home) + "/" + fileName).filePath().toStdString();
}

// Goes through the JSON form so that the key from geoItems() serves here and for the write in
// submitUrl. A missing or non-string entry reads as an empty address.
std::string geoUrlOf(const models::GeoXUrl& urls, const char* key) {
  const auto json = urls.toJson();
  const auto it = json.find(key);
  return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The position in this array is the row number in every method and in updating_. A fifth entry
// would also need the literal 4 in the range checks and the size of updating_ changed.
const std::array<GeoItem, 4>& geoItems() {
  static const std::array<GeoItem, 4> items{{{"GEOIP", "geoip", "GEOIP.dat"},
                                             {"GEOSITE", "geosite", "GEOSITE.dat"},
                                             {"MMDB", "mmdb", "GEOIP.zentradb"},
                                             {"ASN", "asn", "ASN.mmdb"}}};
  return items;
}

std::optional<models::FileInfo> geoFileInfo(const std::string& path) {
  const QFileInfo file(QString::fromStdString(path));
  if (!file.exists() || !file.isFile()) return std::nullopt;
  const QDateTime modified = file.lastModified();
  if (!modified.isValid()) return std::nullopt;
  // The factor 1000 turns milliseconds into microseconds: 1,500 ms becomes 1,500,000.
  return models::FileInfo{file.size(), common::DateTime(modified.toMSecsSinceEpoch() * 1000, false)};
}

ResourcesController::ResourcesController(providers::PatchKorvoConfig& korvo, ResourcesHooks hooks, QObject* parent)
    : QObject(parent), korvo_(korvo), hooks_(std::move(hooks)) {
  // Every rebuild reads the files again; only an address change or a sync rebuilds.
  connect(&korvo_, &common::StateNode::changed, this, [this, last = korvo_.value().geoXUrl]() mutable {
    // The signal covers the whole settings object, so the last address set is kept in the lambda,
    // and changes to other fields cause no file reads.
    if (korvo_.value().geoXUrl == last) return;
    last = korvo_.value().geoXUrl;
    emit rowsChanged();
  });
}

QString ResourcesController::url(int row) const {
  // Must come before the cast: -1 as std::size_t would be a huge index.
  if (row < 0 || row >= 4) return {};
  return QString::fromStdString(geoUrlOf(korvo_.value().geoXUrl, geoItems()[static_cast<std::size_t>(row)].key));
}

QVariantList ResourcesController::rows() const {
  const std::string home = hooks_.homeDir ? hooks_.homeDir() : std::string();
  QVariantList out;
  for (std::size_t i = 0; i < geoItems().size(); ++i) {
    const GeoItem& item = geoItems()[i];
    // An unknown home directory or a missing file only blanks this row's "info"; the row itself
    // stays in the list.
    std::optional<models::FileInfo> info = home.empty() ? std::nullopt : geoFileInfo(joinHome(home, item.fileName));
    out.push_back(QVariantMap{{"label", item.label},
                              {"key", item.key},
                              {"fileName", item.fileName},
                              {"url", url(static_cast<int>(i))},
                              {"info", info ? QString::fromStdString(info->desc()) : QString()},
                              {"updating", updating_[i]}});
  }
  return out;
}

QVariantMap ResourcesController::editDialog(int row) const {
  if (row < 0 || row >= 4) return {};
  const GeoItem& item = geoItems()[static_cast<std::size_t>(row)];
  // A freshly built GeoXUrl carries the default addresses, so Reset is offered exactly when the
  // current address differs from it.
  const QString defaultValue = QString::fromStdString(geoUrlOf(models::GeoXUrl{}, item.key));
  const QString current = url(row);
  return {{"title", item.label}, {"url", current}, {"defaultValue", defaultValue}, {"reset", current != defaultValue}};
}

void ResourcesController::submitUrl(int row, const QVariant& answer) {
  if (row < 0 || row >= 4 || !answer.isValid() || answer.isNull()) return;
  const std::string next = answer.toString().toStdString();
  // Tested before the syntax check, so confirming an unchanged address never brings up the
  // message.
  if (next == url(row).toStdString()) return;
  const GeoItem& item = geoItems()[static_cast<std::size_t>(row)];
  if (!common::isUrl(next)) {
    if (hooks_.showMessage) hooks_.showMessage(QStringLiteral("Invalid url"), QString::fromUtf8(item.label));
    return;
  }
  // Edits a copy of the current settings. For row 1 only the "geosite" entry is replaced, and the
  // constructor's connection then announces the new address, so nothing is emitted here.
  korvo_.updateState([&](models::KorvoConfig c) {
    auto json = c.geoXUrl.toJson();
    json[item.key] = next;
    c.geoXUrl = models::GeoXUrl::safeFormJson(json);
    return c;
  });
}

void ResourcesController::sync(int row) {
  if (row < 0 || row >= 4 || !hooks_.updateGeoData || !hooks_.safeRun) return;
  const auto index = static_cast<std::size_t>(row);
  const GeoItem& item = geoItems()[index];
  QPointer<ResourcesController> self(this);
  auto job = [self, index, item]() -> QFuture<void> {
    self->updating_[index] = true;
    emit self->rowsChanged();
    return self->hooks_.updateGeoData(models::UpdateGeoDataParams{item.label, item.fileName})
        .then([self, index](QFuture<std::string> answer) {
          // The continuation takes the future rather than its value, so it also runs after a
          // failure, and the flag is cleared before result() can throw.
          if (self) self->updating_[index] = false;
          const std::string error = answer.result();  // rethrows a failure to answer
          // The engine reports a failed download as ordinary text; throwing it makes the guarded
          // run treat it like any other failure.
          if (!error.empty()) throw std::runtime_error(error);
        });
  };
  // The bool is ignored because a failed run must end the busy state too. The signal makes the
  // view read the file again and so pick up its new size and age.
  hooks_.safeRun(std::move(job)).then(this, [self, index](bool) {
    if (!self) return;
    self->updating_[index] = false;
    emit self->rowsChanged();
  });
}

// The lambdas hold references, so the service, the controller and the global state must outlive
// every copy of these hooks.
ResourcesHooks appResourcesHooks(core::CoreService& service, controller::AppController& controller,
                                 state::GlobalState& global) {
  ResourcesHooks hooks;
  hooks.homeDir = [&global]() -> std::string {
    const auto* paths = global.services().paths;
    if (!paths) return {};
    const auto home = paths->homeDirPath();
    return home ? *home : std::string();
  };
  hooks.updateGeoData = [&service](const models::UpdateGeoDataParams& params) {
    return service.invoke(enums::ActionMethod::updateGeoData, models::paramsData(params))
        .then([](const core::CallResult& reply) -> std::string {
          // No link in time or no reply: not a success.
          if (!reply) throw std::runtime_error(l10n::appLocalizations().coreNoAnswer().toStdString());
          const auto data = reply->data.value();
          // Data that is not a string becomes the empty text, which sync() takes as success.
          return data.is_string() ? data.get<std::string>() : std::string();
        });
  };
  hooks.safeRun = [&controller](std::function<QFuture<void>()> job) {
    return controller.safeRun(std::move(job), std::nullopt, false, false);
  };
  hooks.showMessage = [&global](const QString& message, const QString& title) {
    // Nobody waits for this future; onFailed turns a failed dialog into "no answer".
    global.showMessage(message.toStdString(), title.toStdString()).onFailed([] { return std::optional<bool>(); });
  };
  return hooks;
}

}  // namespace app::views::resources
