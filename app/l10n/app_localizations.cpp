// The hand-written part of AppLocalizations; the accessors are generated from
// messages_en.json into app_localizations_accessors.cpp.
#include "app/l10n/app_localizations.h"

#include "app/l10n/message_catalogue.h"

#include <QQmlContext>
#include <QQmlEngine>

#include <algorithm>
#include <vector>

namespace app::l10n {
namespace {

std::shared_ptr<AppLocalizations>& currentSlot() {
  static std::shared_ptr<AppLocalizations> current;
  return current;
}

// Every live instance, so that a load can tell all of them.
std::vector<AppLocalizations*>& instances() {
  static std::vector<AppLocalizations*> all;
  return all;
}

}  // namespace

AppLocalizations::AppLocalizations() { instances().push_back(this); }

AppLocalizations::~AppLocalizations() { std::erase(instances(), this); }

std::shared_ptr<AppLocalizations> AppLocalizations::load(const Locale& locale) {
  const bool emptyCountry = locale.countryCode && locale.countryCode->isEmpty();
  const QString name = canonicalizedLocale(emptyCountry ? locale.languageCode : locale.toString());
  MessageCatalogue& catalogue = MessageCatalogue::global();
  // A name that resolves to no table still becomes the default locale; its
  // lookups then fall back to the English defaults.
  catalogue.initializeMessages(name);
  catalogue.setDefaultLocale(name);
  auto loaded = std::make_shared<AppLocalizations>();
  currentSlot() = loaded;
  for (AppLocalizations* each : std::vector(instances())) emit each->localeChanged();
  return loaded;
}

std::shared_ptr<AppLocalizations> AppLocalizations::current() { return currentSlot(); }

QString AppLocalizations::localeName() const { return MessageCatalogue::global().defaultLocale(); }

QString AppLocalizations::lookup(const QString& key) const { return text(key, key); }

QString AppLocalizations::text(QStringView key, QStringView english) const {
  return MessageCatalogue::global().lookup(key, english);
}

QString AppLocalizations::message(QStringView key, QStringView before, const QString& argument,
                                  QStringView after) const {
  QString english;
  english.reserve(before.size() + argument.size() + after.size());
  english.append(before).append(argument).append(after);
  return MessageCatalogue::global().lookup(key, english, {argument});
}

AppLocalizations& appLocalizations() {
  // Start-up loads a locale before any text is read; should that order ever
  // break, an instance made here still gives the English defaults.
  static const std::shared_ptr<AppLocalizations> app = [] {
    if (!currentSlot()) currentSlot() = std::make_shared<AppLocalizations>();
    return currentSlot();
  }();
  return *app;
}

void exposeToQml(QQmlEngine& engine) {
  AppLocalizations& texts = appLocalizations();
  QQmlEngine::setObjectOwnership(&texts, QQmlEngine::CppOwnership);
  engine.rootContext()->setContextProperty(QStringLiteral("appLocalizations"), &texts);
}

}  // namespace app::l10n
