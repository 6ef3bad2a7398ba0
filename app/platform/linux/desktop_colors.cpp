/*
 * Keeps the desktop's colour scheme and accent, first read from the settings portal and then
 * updated by its change signal. Both ways strip the variant wrapping and store the value through
 * the same function, but only the signal emits `changed`. Brightness is worked out at each call,
 * so without a stored preference it follows the palette as it is at that moment.
 */
#include "app/platform/linux/desktop_colors.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QPalette>

#include "app/platform/linux/portal_receiver.h"

namespace app::platform::linux {
namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");
const QString kAccentColor = QStringLiteral("accent-color");

// "Read" answers the value wrapped in a variant, and older portals wrap it twice.
QVariant unwrapped(QVariant v) {
  // A value that is not wrapped passes through untouched, so replies and signals can share this.
  while (v.userType() == qMetaTypeId<QDBusVariant>())
    v = qvariant_cast<QDBusVariant>(v).variant();
  return v;
}

// "(ddd)": red, green and blue in [0, 1]; anything else offers no accent.
std::optional<std::uint32_t> accentOf(const QVariant& v) {
  // QtDBus hands over a structure it has no registered type for as a QDBusArgument. The signature
  // is checked before extraction, which has to match the data.
  if (v.userType() != qMetaTypeId<QDBusArgument>()) return std::nullopt;
  const QDBusArgument arg = qvariant_cast<QDBusArgument>(v);
  if (arg.currentSignature() != QLatin1String("(ddd)")) return std::nullopt;
  // -1 lies outside the valid range, so a component left unread yields no accent instead of black.
  double r = -1, g = -1, b = -1;
  arg.beginStructure();
  arg >> r >> g >> b;
  arg.endStructure();
  return common::opaqueColor(r, g, b);
}

}  // namespace

bool applicationPaletteDark() {
  // The palette belongs to QGuiApplication; with a plain core application or none, the answer is
  // light.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return false;
  return QGuiApplication::palette().color(QPalette::Window).lightnessF() < 0.5;
}

DesktopColors::DesktopColors(QDBusConnection bus, PaletteDark paletteDark, int timeoutMs, QObject* parent)
    : common::PlatformColors(parent), paletteDark_(paletteDark ? std::move(paletteDark) : applicationPaletteDark) {
  // Without a bus the scheme stays 0 and the accent empty, which leaves brightness to the palette.
  if (!bus.isConnected()) return;
  // Changes first, so that none between the read and the subscription is lost.
  auto* receiver = new portal::SettingChangedReceiver(
      [this](const QString& nameSpace, const QString& key, const QVariant& value) {
        settingChanged(nameSpace, key, value);
      },
      this);
  // The slot is matched by its text at run time, so renaming it or changing its parameter breaks
  // the connection without a compile error.
  bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), receiver,
              SLOT(settingChanged(QDBusMessage)));
  for (const QString& key : {kColorScheme, kAccentColor}) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
    call << kNamespace << key;
    // This blocks the constructing thread, by default for up to 1.5 seconds a call.
    const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
      // A portal without the key; with no portal answering, the accent is not asked for.
      if (reply.errorName() == QLatin1String("org.freedesktop.portal.Error.NotFound")) portalFound_ = true;
      else if (key == kColorScheme) break;
      continue;
    }
    portalFound_ = true;
    take(key, unwrapped(reply.arguments().first()));
  }
}

models::Brightness DesktopColors::brightness() const {
  if (scheme_ == 1) return models::Brightness::dark;
  if (scheme_ == 2) return models::Brightness::light;
  return paletteDark_() ? models::Brightness::dark : models::Brightness::light;
}

void DesktopColors::take(const QString& key, const QVariant& value) {
  if (key == kColorScheme) {
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    // Numbers above 2 and values that are no number count as no preference: 7 is stored as 0.
    scheme_ = ok && scheme <= 2 ? scheme : 0;
  } else if (key == kAccentColor) {
    accent_ = accentOf(value);
  }
}

void DesktopColors::settingChanged(const QString& nameSpace, const QString& key, const QVariant& value) {
  // The signal covers settings of every namespace; unrelated ones must not wake the listeners.
  if (nameSpace != kNamespace || (key != kColorScheme && key != kAccentColor)) return;
  take(key, unwrapped(value));
  // Emitted after storing, so a listener that asks at once gets the new values, and also when the
  // value is the same as before.
  emit changed();
}

}  // namespace app::platform::linux
