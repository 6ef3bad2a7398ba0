/*
 * Turns a tray state into plain entries, the entries into a QMenu, and clicks on that menu into
 * handler calls. update stores the state and its entries before it fills the menu, and each menu
 * action holds only an index into those entries, so the two must change together. A click goes
 * through trigger, which looks the action up, then run, which picks the handler. The stored state
 * is also replayed when the language changes, and gives the copy action its port.
 */
#include "app/tray/tray.h"

#include <QApplication>
#include <QClipboard>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "app/l10n/app_localizations.h"

namespace app::tray {

using Action = common::TrayMenuItem::Action;

QString copyEnvText(std::int64_t port) {
  return QStringLiteral("export all_proxy=http://127.0.0.1:") + QString::number(port);
}

QString labelOf(const common::TrayMenuItem& item) {
  const l10n::AppLocalizations texts;
  switch (item.action) {
    case Action::show: return texts.show();
    case Action::tun: return texts.tun();
    case Action::systemProxy: return texts.systemProxy();
    case Action::autoLaunch: return texts.autoLaunch();
    case Action::copyEnvVar: return texts.copyEnvVar();
    case Action::exit: return texts.exit();
    case Action::separator: return {};
  }
  return QString::fromStdString(item.text);
}

std::vector<TrayEntry> trayEntries(const models::TrayState& state) {
  std::vector<TrayEntry> out;
  for (const auto& item : common::trayMenu(state)) {
    TrayEntry e;
    e.action = item.action;
    if (item.action == Action::separator) {
      e.kind = TrayEntry::Kind::separator;
      e.disabled = true;
    } else {
      e.kind = item.checkable ? TrayEntry::Kind::checkbox : TrayEntry::Kind::normal;
      e.label = labelOf(item);
      e.checked = item.checked;
    }
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// Where the image asset is not bundled: a plain disc of the same 18-point size.
QIcon fallbackIcon() {
  QPixmap pixmap(18, 18);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(Qt::white);
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(QRectF(2, 2, 14, 14));
  return QIcon(pixmap);
}

}  // namespace

std::unique_ptr<SystemTray> SystemTray::create(TrayHandlers handlers) {
  // This test must come before the constructor: making a QMenu without a QApplication aborts the
  // process.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return nullptr;
  return std::unique_ptr<SystemTray>(new SystemTray(std::move(handlers)));
}

SystemTray::SystemTray(TrayHandlers handlers)
    : handlers_(std::move(handlers)), menu_(std::make_unique<QMenu>()), icon_(std::make_unique<QSystemTrayIcon>()) {
  // The menu's labels are read from the message tables as it is built.
  l10n::followLocale(this, [this] {
    // No entries means no update yet, and a change of language must not show an icon for a default
    // state.
    if (!entries_.empty()) update(state_);
  });
  connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) {
      if (handlers_.show) handlers_.show();
    } else if (reason == QSystemTrayIcon::Context) {
      menu_->popup(QCursor::pos());
    }
  });
}

// Defined here because the header only forward-declares the menu and icon types. The icon,
// declared last, is destroyed before the menu it points to but does not own.
SystemTray::~SystemTray() = default;

void SystemTray::update(const models::TrayState& state) {
  state_ = state;
  // The icon is a template image: the same whatever the brightness.
  QIcon icon(QStringLiteral(":/assets/images/icon_white.png"));
  // An icon made from a path is not null even if the file is missing, so its sizes are the test.
  if (icon.availableSizes().isEmpty()) icon = fallbackIcon();
  icon.setIsMask(true);
  icon_->setIcon(icon);
  icon_->setToolTip(QStringLiteral("Brindor"));

  entries_ = trayEntries(state);
  // Deletes the old actions with their connections, so no click can carry an index into the former
  // entries.
  menu_->clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const TrayEntry& e = entries_[i];
    if (e.kind == TrayEntry::Kind::separator) {
      // A separator still takes up an index: with one at 3, the Exit entry after it triggers 4.
      menu_->addSeparator();
      continue;
    }
    QAction* a = menu_->addAction(e.label);
    a->setCheckable(e.kind == TrayEntry::Kind::checkbox);
    a->setChecked(e.checked);
    connect(a, &QAction::triggered, this, [this, i] { trigger(i); });
  }
  icon_->setContextMenu(menu_.get());
  if (QSystemTrayIcon::isSystemTrayAvailable()) icon_->show();
}

void SystemTray::trigger(std::size_t index) {
  if (index >= entries_.size()) return;
  // The action is passed by value, so it stays valid if a handler calls update and replaces
  // entries_.
  run(entries_[index].action);
  if (handlers_.activeRender) handlers_.activeRender();
}

void SystemTray::run(Action action) {
  // Calling an empty std::function throws, so a handler left unset is skipped.
  auto call = [](const std::function<void()>& f) {
    if (f) f();
  };
  switch (action) {
    case Action::show: call(handlers_.show); break;
    case Action::tun: call(handlers_.updateTun); break;
    case Action::systemProxy: call(handlers_.updateSystemProxy); break;
    case Action::autoLaunch: call(handlers_.updateAutoLaunch); break;
    case Action::copyEnvVar: {
      const QString text = copyEnvText(state_.port);
      if (handlers_.copy) {
        handlers_.copy(text);
      } else if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->setText(text);
      }
      break;
    }
    case Action::exit: call(handlers_.exit); break;
    case Action::separator: break;
  }
}

}  // namespace app::tray
