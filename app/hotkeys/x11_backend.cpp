// Global hot keys on X11: each combination is grabbed on the root window
// through Qt's own XCB connection (with and without Num Lock and Caps Lock,
// which X counts as modifiers), and key presses are picked out of Qt's event
// stream by a native event filter.

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <map>
#include <utility>

#include "app/hotkeys/hot_keys.h"
#include "app/hotkeys/key_labels.h"

namespace app::hotkeys {
namespace {

constexpr std::uint16_t kNumLock = XCB_MOD_MASK_2;
// Bits left out when a press is compared with a grab, so a lock that happens to be on does not
// stop a hot key.
constexpr std::uint16_t kIgnored = kNumLock | XCB_MOD_MASK_LOCK;

std::optional<std::uint16_t> maskOf(enums::KeyboardModifier m) {
  switch (m) {
    case enums::KeyboardModifier::alt: return XCB_MOD_MASK_1;
    case enums::KeyboardModifier::capsLock: return XCB_MOD_MASK_LOCK;
    case enums::KeyboardModifier::control: return XCB_MOD_MASK_CONTROL;
    case enums::KeyboardModifier::meta: return XCB_MOD_MASK_4;
    case enums::KeyboardModifier::shift: return XCB_MOD_MASK_SHIFT;
    case enums::KeyboardModifier::fn: return std::nullopt;  // the keyboard handles fn itself
  }
  return std::nullopt;
}

// Registers itself as Qt's native event filter once it has a connection, and keeps one record per
// successful registration. A null connection_ marks the backend as unsupported, and the methods
// that talk to the X server test it first.
class X11Backend final : public HotKeyBackend, public QAbstractNativeEventFilter {
 public:
  X11Backend() {
    // The interface is null when Qt runs on another platform than X11, which leaves connection_
    // null.
    if (auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
      connection_ = x11->connection();
    }
    if (connection_) {
      root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
      qGuiApp->installNativeEventFilter(this);
    }
  }
  ~X11Backend() override {
    unregisterAll();
    if (connection_ && qGuiApp) qGuiApp->removeNativeEventFilter(this);
  }

  QString unsupportedReason() const override {
    // The connection is tested before the environment, so an application running through X11
    // inside a Wayland session counts as supported.
    if (connection_) return {};
    const QString platform = QGuiApplication::platformName();
    if (platform.startsWith(QLatin1String("wayland")) || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
      return QStringLiteral("Global hot keys are not supported on Wayland");
    }
    return QStringLiteral("Global hot keys need an X11 display (platform %1)").arg(platform.isEmpty() ? "none" : platform);
  }

  // Returns an empty string on success, else a message for the user. It is all or nothing: a
  // failure leaves none of this key's variants grabbed and adds no record.
  QString registerKey(const HotKey& key, std::function<void()> pressed) override {
    if (!connection_) return unsupportedReason();
    const auto code = evdevCode(key.key);
    if (!code) return QStringLiteral("The key %1 cannot be grabbed on X11").arg(keyLabel(key.key));
    std::uint16_t mods = 0;
    for (enums::KeyboardModifier m : key.modifiers) {
      const auto mask = maskOf(m);
      if (!mask) return QStringLiteral("The fn modifier cannot be grabbed on X11");
      mods |= *mask;
    }
    // The largest input code in the table is 126, giving 134, so the sum fits the 8-bit keycode.
    const auto keycode = static_cast<xcb_keycode_t>(*code + 8);
    // Grab every variant of the ignored locks not asked for.
    std::vector<std::uint16_t> variants;
    // Control alone (0x04) gives 0x04, 0x14, 0x06 and 0x16. When caps lock is itself asked for,
    // the variants coincide in pairs and the search drops the repeats.
    for (std::uint16_t extra : {std::uint16_t(0), kNumLock, std::uint16_t(XCB_MOD_MASK_LOCK), kIgnored}) {
      const std::uint16_t v = mods | extra;
      if (std::find(variants.begin(), variants.end(), v) == variants.end()) variants.push_back(v);
    }
    for (std::uint16_t v : variants) {
      xcb_void_cookie_t cookie = xcb_grab_key_checked(connection_, 1, root_, v, keycode, XCB_GRAB_MODE_ASYNC,
                                                       XCB_GRAB_MODE_ASYNC);
      // Waits for the server's answer, so a refusal is known before the next variant is tried. The
      // error belongs to the caller, so its code is read before it is freed.
      if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
        const int code = error->error_code;
        std::free(error);
        // Undoes the variants grabbed before the one that failed; v itself was never obtained.
        for (std::uint16_t done : variants) {
          if (done == v) break;
          xcb_ungrab_key(connection_, keycode, root_, done);
        }
        xcb_flush(connection_);
        // X answers a grab already held by another client with an access error.
        return code == XCB_ACCESS ? QStringLiteral("The combination is taken by another program")
                                  : QStringLiteral("The key grab failed (X error %1)").arg(code);
      }
    }
    xcb_flush(connection_);
    grabs_.push_back({keycode, mods, std::move(variants), std::move(pressed)});
    return {};
  }

  void unregisterAll() override {
    if (!connection_) return;
    for (const Grab& g : grabs_) {
      for (std::uint16_t v : g.variants) xcb_ungrab_key(connection_, g.keycode, root_, v);
    }
    grabs_.clear();
    xcb_flush(connection_);
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_KEY_PRESS) return false;
    auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
    // Grabbed keys are reported on the root window; presses meant for the application's own
    // windows carry another event window and pass through.
    if (press->root != root_ || press->event != root_) return false;
    // The low eight bits are the modifiers and the higher ones the mouse buttons. With Num Lock
    // on, control arrives as 0x14 and is reduced to 0x04.
    const std::uint16_t mods = press->state & ~kIgnored & 0xff;
    for (const Grab& g : grabs_) {
      if (g.keycode == press->detail && (g.mods & ~kIgnored) == mods) {
        if (g.pressed) g.pressed();
        // True consumes the event, so Qt does not handle it further; only the first matching
        // record runs.
        return true;
      }
    }
    return false;
  }

 private:
  struct Grab {
    xcb_keycode_t keycode;
    std::uint16_t mods;
    std::vector<std::uint16_t> variants;
    std::function<void()> pressed;
  };
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  std::vector<Grab> grabs_;
};

}  // namespace

std::unique_ptr<HotKeyBackend> makeX11Backend() { return std::make_unique<X11Backend>(); }

}  // namespace app::hotkeys
