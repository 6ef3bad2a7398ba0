/*
 * Turns the texts and switches of the General page into changes of the settings records, and
 * checks texts before they are written. The three validation functions return a message, or an
 * empty string when the text passes. PortDialogState edits its own copies of the five ports and
 * writes them in a single update, while GeneralController reads straight from the notifiers and
 * writes one field at a time. Changes come back as notifier signals, which the controller
 * forwards, so its setters emit nothing.
 */
#include "app/views/config/general_controller.h"

#include <QClipboard>
#include <QGuiApplication>

#include "app/common/string.h"
#include "app/engine_config/config_generator.h"
#include "app/l10n/app_localizations.h"

namespace app::views::config {
namespace {

const l10n::AppLocalizations& l10nTexts() { return l10n::appLocalizations(); }

// toLongLong returns 0 on failure, so ok is what tells "0" from "x". An empty text, "1.5" and a
// number beyond 64 bits all give nullopt.
std::optional<std::int64_t> integer(const QString& text) {
  bool ok = false;
  const qlonglong v = text.toLongLong(&ok);
  return ok ? std::optional<std::int64_t>(v) : std::nullopt;
}

/// The five ports in dialog order.
constexpr std::array<std::int64_t models::KorvoConfig::*, 5> kPorts = {
    &models::KorvoConfig::mixedPort, &models::KorvoConfig::port, &models::KorvoConfig::socksPort,
    &models::KorvoConfig::redirPort, &models::KorvoConfig::tproxyPort};

/// A switch row: the field it shows, and how it writes.
struct SwitchRow {
  const char* field;
  std::function<bool(const GeneralNotifiers&)> get;
  std::function<void(GeneralNotifiers&, bool)> set;
};

template <class T>
void storeKorvo(GeneralNotifiers& n, T change) {
  n.korvo.updateState([&](models::KorvoConfig c) -> std::optional<models::KorvoConfig> {
    change(c);
    return c;
  });
}

// M is a template argument, so the getter needs no capture and just the new state is carried into
// the write.
template <bool models::KorvoConfig::* M>
SwitchRow korvoSwitch(const char* field) {
  return {field, [](const GeneralNotifiers& n) { return n.korvo.value().*M; },
          [](GeneralNotifiers& n, bool on) { storeKorvo(n, [on](models::KorvoConfig& c) { c.*M = on; }); }};
}

const std::vector<SwitchRow>& switchRows() {
  using enums::ExternalControllerStatus;
  using enums::FindProcessMode;
  using enums::GeodataLoader;
  // A row over an enum shows on for one member and writes one of two: findProcessMode is on only
  // at always, and switching it off writes off. appendSystemDns is the one row kept in
  // networkSetting, so the constructor has to forward that notifier to switchesChanged too.
  static const std::vector<SwitchRow> rows = {
      korvoSwitch<&models::KorvoConfig::ipv6>("ipv6"),
      korvoSwitch<&models::KorvoConfig::allowLan>("allowLan"),
      korvoSwitch<&models::KorvoConfig::unifiedDelay>("unifiedDelay"),
      {"appendSystemDns", [](const GeneralNotifiers& n) { return n.networkSetting.value().appendSystemDns; },
       [](GeneralNotifiers& n, bool on) {
         n.networkSetting.updateState([on](models::NetworkProps p) {
           p.appendSystemDns = on;
           return p;
         });
       }},
      {"findProcessMode",
       [](const GeneralNotifiers& n) { return n.korvo.value().findProcessMode == FindProcessMode::always; },
       [](GeneralNotifiers& n, bool on) {
         storeKorvo(n, [on](models::KorvoConfig& c) { c.findProcessMode = on ? FindProcessMode::always : FindProcessMode::off; });
       }},
      korvoSwitch<&models::KorvoConfig::tcpConcurrent>("tcpConcurrent"),
      {"geodataLoader",
       [](const GeneralNotifiers& n) { return n.korvo.value().geodataLoader == GeodataLoader::memconservative; },
       [](GeneralNotifiers& n, bool on) {
         storeKorvo(n, [on](models::KorvoConfig& c) {
           c.geodataLoader = on ? GeodataLoader::memconservative : GeodataLoader::standard;
         });
       }},
      {"externalController",
       [](const GeneralNotifiers& n) { return n.korvo.value().externalController == ExternalControllerStatus::open; },
       [](GeneralNotifiers& n, bool on) {
         storeKorvo(n, [on](models::KorvoConfig& c) {
           c.externalController = on ? ExternalControllerStatus::open : ExternalControllerStatus::close;
         });
       }},
  };
  return rows;
}

}  // namespace

QString keepAliveError(const QString& text) {
  if (text.isEmpty()) return l10nTexts().emptyTip(l10nTexts().interval());
  // This asks whether a number was parsed, not whether it is nonzero, so "0" passes.
  if (!integer(text)) return l10nTexts().numberTip(l10nTexts().interval());
  return {};
}

QString testUrlError(const QString& text) {
  if (text.isEmpty()) return l10nTexts().emptyTip(l10nTexts().testUrl());
  if (!common::isUrl(text.toStdString())) return l10nTexts().urlTip(l10nTexts().testUrl());
  return {};
}

// The first failing check wins, in the order empty, number, range, conflict. With "0" in several
// fields the message is therefore the range one, not the conflict.
QString portError(const QString& text, const QString& label, const QStringList& others) {
  if (text.isEmpty()) return l10nTexts().emptyTip(label);
  const auto n = integer(text);
  if (!n) return l10nTexts().numberTip(label);
  if (*n < 1024 || *n > 49151) return l10nTexts().portTip(label);
  for (const QString& other : others) {
    if (other.trimmed() == text.trimmed()) return l10nTexts().portConflictTip();
  }
  return {};
}

// A position in texts_ is the same position in kPorts and labels(); errorAt and handleUpdate
// depend on that. Nothing here listens to korvo_, so a later change of the record leaves the texts
// as they were read.
PortDialogState::PortDialogState(providers::PatchKorvoConfig& korvo, Confirm confirm, QObject* parent)
    : QObject(parent), korvo_(korvo), confirm_(std::move(confirm)) {
  for (auto port : kPorts) texts_.push_back(QString::number(korvo_.value().*port));
}

QStringList PortDialogState::labels() const {
  return {l10nTexts().mixedPort(), l10nTexts().port(), l10nTexts().socksPort(), l10nTexts().redirPort(), l10nTexts().tproxyPort()};
}

// Removing by position, not by value, keeps an equal text of another field in others: with "7890"
// at 0 and 1, errorAt(0) still finds the clash. The index must lie within texts_.
QString PortDialogState::errorAt(int index) const {
  QStringList others = texts_;
  others.removeAt(index);
  return portError(texts_[index], labels()[index], others);
}

QStringList PortDialogState::errors() const {
  QStringList out;
  // Hidden fields get a blank entry so that positions still match the labels. They still count as
  // others for field 0, so a clash with one shows there.
  for (int i = 0; i < texts_.size(); ++i) out.push_back(i == 0 || expanded_ ? errorAt(i) : QString());
  return out;
}

void PortDialogState::setText(int index, const QString& text) {
  if (index < 0 || index >= texts_.size() || texts_[index] == text) return;
  texts_[index] = text;
  emit textsChanged();
}

void PortDialogState::handleMore() {
  expanded_ = !expanded_;
  emit expandedChanged();
  // errors() depends on expanded_ but is announced by textsChanged, so this is needed although no
  // text changed.
  emit textsChanged();
}

// Collapsed, the first field is checked in full while the hidden four need just be integers,
// because a 0 there would fail the range check. Expanded, all five are checked in full, so a 0
// blocks the update.
bool PortDialogState::handleUpdate() {
  if (!expanded_) {
    if (!errorAt(0).isEmpty()) return false;
    for (int i = 1; i < texts_.size(); ++i) {
      if (integer(texts_[i])) continue;
      handleMore();  // a hidden field holds no integer: show it with its message
      return false;
    }
  } else {
    for (int i = 0; i < texts_.size(); ++i) {
      if (!errorAt(i).isEmpty()) return false;
    }
  }
  std::array<std::int64_t, 5> values{};
  // The checks above have shown that each text parses, so the dereference is valid. The indexes
  // fit because setText never changes the number of texts.
  for (int i = 0; i < texts_.size(); ++i) values[i] = *integer(texts_[i]);
  korvo_.updateState([&](models::KorvoConfig c) -> std::optional<models::KorvoConfig> {
    for (std::size_t i = 0; i < kPorts.size(); ++i) c.*kPorts[i] = values[i];
    return c;
  });
  emit closed();
  return true;
}

void PortDialogState::handleReset() {
  if (!confirm_) return;
  confirm_().then(this, [this](std::optional<bool> answer) {
    // An empty optional compares unequal to true, so a dismissed question stops here like a false
    // answer.
    if (answer != true) return;
    korvo_.updateState([](models::KorvoConfig c) -> std::optional<models::KorvoConfig> {
      // The defaults come from a fresh record and just the port fields are copied, so the other
      // settings stay.
      const models::KorvoConfig d;
      for (auto port : kPorts) c.*port = d.*port;
      return c;
    });
    emit closed();
  });
}

// GeneralNotifiers holds references, so the notifiers must outlive the controller. A korvo change
// raises both signals because most switches are read from that record as well.
GeneralController::GeneralController(GeneralNotifiers notifiers, Confirm confirm, QObject* parent)
    : QObject(parent), n_(notifiers), confirm_(std::move(confirm)) {
  connect(&n_.korvo, &common::StateNode::changed, this, [this] {
    emit korvoChanged();
    emit switchesChanged();
  });
  connect(&n_.appSetting, &common::StateNode::changed, this, &GeneralController::appSettingChanged);
  connect(&n_.networkSetting, &common::StateNode::changed, this, &GeneralController::switchesChanged);
  l10n::followLocale(this, &GeneralController::switchesChanged);
}

QString GeneralController::ua() const { return QString::fromStdString(n_.korvo.value().globalUa.value_or("")); }

QStringList GeneralController::uaOptions() const {
  QStringList out{QString()};
  for (const char* ua : kUserAgents) out.push_back(QString::fromUtf8(ua));
  return out;
}

QString GeneralController::keepAliveInterval() const { return QString::number(n_.korvo.value().keepAliveInterval); }
QString GeneralController::testUrl() const { return QString::fromStdString(n_.appSetting.value().testUrl); }
QString GeneralController::defaultTestUrl() const { return QString::fromStdString(models::AppSettingProps{}.testUrl); }
int GeneralController::mixedPort() const { return static_cast<int>(n_.korvo.value().mixedPort); }

QVariantList GeneralController::hosts() const {
  QVariantList out;
  for (const auto& [host, value] : n_.korvo.value().hosts) {
    out.push_back(QStringList{QString::fromStdString(host), QString::fromStdString(value)});
  }
  return out;
}

QVariantMap GeneralController::switches() const {
  QVariantMap out;
  for (const auto& row : switchRows()) out.insert(QString::fromUtf8(row.field), row.get(n_));
  return out;
}

void GeneralController::setUa(const QVariant& choice) {
  if (!choice.isValid() || choice.isNull()) return;
  const QString ua = choice.toString();
  storeKorvo(n_, [&](models::KorvoConfig& c) {
    c.globalUa = ua.isEmpty() ? std::nullopt : std::optional<std::string>(ua.toStdString());
  });
}

// The config:: qualifier is needed: inside the class the bare name finds this method, which would
// then call itself without end.
QString GeneralController::keepAliveError(const QString& text) const { return config::keepAliveError(text); }

void GeneralController::setKeepAliveInterval(const QVariant& text) {
  if (!text.isValid() || text.isNull()) return;
  const auto v = integer(text.toString());
  if (!v) return;
  storeKorvo(n_, [&](models::KorvoConfig& c) { c.keepAliveInterval = *v; });
}

QString GeneralController::testUrlError(const QString& text) const { return config::testUrlError(text); }

void GeneralController::setTestUrl(const QVariant& text) {
  // The text is checked again at the write, so an invalid one is dropped here without a message.
  if (!text.isValid() || text.isNull() || !config::testUrlError(text.toString()).isEmpty()) return;
  n_.appSetting.updateState([url = text.toString().toStdString()](models::AppSettingProps p) {
    p.testUrl = url;
    return p;
  });
}

// The whole map is replaced, so an empty list removes every host. An entry without exactly two
// strings is skipped.
void GeneralController::setHosts(const QVariantList& pairs) {
  models::StringMap hosts;
  for (const QVariant& pair : pairs) {
    const QStringList kv = pair.toStringList();
    if (kv.size() == 2) hosts.set(kv[0].toStdString(), kv[1].toStdString());
  }
  storeKorvo(n_, [&](models::KorvoConfig& c) { c.hosts = hosts; });
}

void GeneralController::setSwitch(const QString& field, bool on) {
  for (const auto& row : switchRows()) {
    if (field == QLatin1String(row.field)) row.set(n_, on);
  }
}

// No parent is given, so QML takes ownership; a parent would keep each dialog state alive as long
// as the controller. Each call reads the ports anew.
QObject* GeneralController::portDialog() { return new PortDialogState(n_.korvo, confirm_); }

QString GeneralController::secret() const { return QString::fromStdString(engine_config::controllerSecret()); }

void GeneralController::copySecret() const {
  if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(secret());
}

}  // namespace app::views::config
