// Hot keys: the 83 key labels, the manager against a fake grab backend, and
// the X11 backend: unsupported without an X display (offscreen), real grabs
// under Xvfb (the app_hotkeys_x11 test runs this binary there).
#include "app/hotkeys/hot_keys.h"

#include <QAbstractEventDispatcher>
#include <QGuiApplication>
#include <QSet>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include "app/common/test_application.h"
#include "app/hotkeys/key_labels.h"

namespace app::hotkeys {
namespace {

using enums::HotAction;
using enums::KeyboardModifier;

// Keys are written as USB HID usages: the upper 16 bits hold the keyboard page 0x0007, the lower
// 16 the key, so 0x00070004 is key 0x04 on that page.
constexpr std::uint32_t kKeyA = 0x00070004;
constexpr std::uint32_t kKeyF5 = 0x0007003E;

class HotKeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The X11 tests read the platform name and the event dispatcher, which need a running
    // QGuiApplication.
    common::keepApplication<QGuiApplication>();
  }
};

TEST_F(HotKeysTest, KeyLabels) {
  EXPECT_EQ(keyTable().size(), 83u);
  struct Case {
    std::uint32_t usage;
    const char* label;
  } cases[] = {
      {kKeyA, "A"}, {0x0007001D, "Z"}, {0x0007001E, "1"}, {0x00070027, "0"}, {0x00070028, "ENTER"},
      {0x0007002C, "SPACE"}, {0x0007002D, "-"}, {0x00070031, "\\"}, {0x00070034, "\""}, {0x00070035, "`"},
      {0x00070039, "CAPSLOCK"}, {0x0007003A, "F1"}, {0x00070045, "F12"}, {0x0007004C, "DELETE"},
      {0x0007004F, "→"}, {0x00070052, "↑"}, {0x000700E0, "CTRL"}, {0x000700E4, "CTRL"}, {0x000700E2, "ALT"},
      {0x000700E3, "⌘"}, {0x000700E7, "⌘"}, {0x00FF0003, "FN"},
      {0x00070068, "Unknown"},  // F13
      {0x00070032, "Unknown"},  // the non-US hash key
      {0, "Unknown"},
  };
  // The arrow and ⌘ labels are not ASCII, hence the explicit UTF-8 decoding. A mismatch prints the
  // usage in hex, as the table above writes it.
  for (const auto& c : cases) EXPECT_EQ(keyLabel(c.usage), QString::fromUtf8(c.label)) << std::hex << c.usage;
  // Every key but fn maps to an input code, and no two to the same one.
  QSet<int> codes;
  for (const KeyEntry& k : keyTable()) {
    if (k.usage == 0x00FF0003) continue;
    // ASSERT rather than EXPECT, because the next lines dereference the optional and must not run
    // when it is empty.
    ASSERT_TRUE(evdevCode(k.usage)) << k.label;
    EXPECT_FALSE(codes.contains(*evdevCode(k.usage))) << k.label;
    codes.insert(*evdevCode(k.usage));
  }
}

// Records registrations in memory instead of grabbing keys. `keys` and `handlers` grow together,
// so the same index in both belongs to one registration, and a test presses a key by calling
// `handlers[i]()`. `unregisters` counts the calls that clear them, which shows whether the manager
// touched the backend at all.
class FakeBackend final : public HotKeyBackend {
 public:
  QString unsupportedReason() const override { return unsupported; }
  QString registerKey(const HotKey& key, std::function<void()> pressed) override {
    // Refused before anything is stored, so a failed key leaves no entry behind. The default
    // `failKey` of 0 matches none of the keys these tests bind.
    if (key.key == failKey) return "taken";
    keys.push_back(key);
    handlers.push_back(std::move(pressed));
    return {};
  }
  void unregisterAll() override {
    ++unregisters;
    keys.clear();
    handlers.clear();
  }
  QString unsupported;
  std::uint32_t failKey = 0;
  int unregisters = 0;
  std::vector<HotKey> keys;
  std::vector<std::function<void()>> handlers;
};

// Builds one settings entry; `std::nullopt` as the key stands for an action with no key bound.
models::HotKeyAction bind(HotAction action, std::optional<std::int64_t> key, std::vector<KeyboardModifier> mods) {
  models::HotKeyAction a;
  a.action = action;
  a.key = key;
  for (auto m : mods) a.modifiers.insert(m);
  return a;
}

TEST_F(HotKeysTest, ManagerRegistersOnlyKeysWithAModifierAndRunsTheirActions) {
  FakeBackend backend;
  std::vector<std::string> calls;
  HotKeyHandlers h;
  h.updateStart = [&] { calls.push_back("start"); };
  h.updateVisible = [&] { calls.push_back("view"); };
  h.updateMode = [&] { calls.push_back("mode"); };
  h.updateSystemProxy = [&] { calls.push_back("proxy"); };
  h.updateTun = [&] { calls.push_back("tun"); };
  HotKeyManager manager(backend, h);

  const std::vector<models::HotKeyAction> list{
      bind(HotAction::start, kKeyA, {KeyboardModifier::meta, KeyboardModifier::shift}),
      bind(HotAction::view, kKeyF5, {}),                               // a bare key: stored, not registered
      bind(HotAction::mode, std::nullopt, {KeyboardModifier::control}),  // no key
      bind(HotAction::tun, 0x00070017, {KeyboardModifier::alt}),
  };
  manager.deliver(list);
  // Of the four entries only start and tun have both a key and a modifier, so they take indexes 0
  // and 1, and `handlers[1]` below is tun, not view.
  ASSERT_EQ(backend.keys.size(), 2u);
  EXPECT_EQ(backend.keys[0].key, kKeyA);
  EXPECT_EQ(backend.keys[0].scope, "system");
  EXPECT_EQ(backend.keys[0].modifiers, (std::vector<KeyboardModifier>{KeyboardModifier::meta, KeyboardModifier::shift}));
  // A UUID without braces is 32 hex digits and 4 hyphens, 36 characters; with braces it would be
  // 38.
  EXPECT_EQ(backend.keys[0].identifier.size(), 36u);
  const std::string firstId = backend.keys[0].identifier;
  backend.handlers[0]();
  backend.handlers[1]();
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "tun"}));

  // The same list again changes nothing; a changed one replaces all under new identifiers.
  manager.deliver(list);
  // The one call comes from the first delivery, which clears the backend even though nothing was
  // registered yet. The repeated list returns before reaching it.
  EXPECT_EQ(backend.unregisters, 1);
  auto changed = list;
  // Giving mode a key makes it eligible, so start, mode and tun are now registered, in list order.
  changed[2] = bind(HotAction::mode, 0x00070010, {KeyboardModifier::control});
  manager.deliver(changed);
  EXPECT_EQ(backend.unregisters, 2);
  ASSERT_EQ(backend.keys.size(), 3u);
  EXPECT_NE(backend.keys[0].identifier, firstId);

  // A failed registration ends the update with its error; the ones made stay.
  backend.failKey = 0x00070010;
  // Swapping tun for proxy makes the list differ from the last one; an equal list would be dropped
  // before the failing key was tried. The update then registers start, fails on mode (0x00070010)
  // and never gets to proxy, which leaves one key.
  changed[3] = bind(HotAction::proxy, 0x00070013, {KeyboardModifier::alt});
  manager.deliver(changed);
  EXPECT_EQ(manager.lastError(), "taken");
  EXPECT_EQ(backend.keys.size(), 1u);

  // Unsupported: reported, nothing registered.
  backend.unsupported = "Global hot keys are not supported on Wayland";
  // Shortening the list again forces an update. The backend is cleared before its support is
  // checked, so the start registration left from the failed update goes too.
  changed.pop_back();
  manager.deliver(changed);
  EXPECT_EQ(manager.lastError(), "Global hot keys are not supported on Wayland");
  EXPECT_TRUE(backend.keys.empty());
}

// Suspended (a combination being recorded): nothing is grabbed, a delivery
// meanwhile waits, and resuming registers the latest list.
TEST_F(HotKeysTest, SuspendReleasesEveryGrabAndResumeRegistersTheLatestList) {
  FakeBackend backend;
  // All handlers are empty here, as this test only looks at registrations and presses nothing.
  HotKeyManager manager(backend, {});
  const std::vector<models::HotKeyAction> first{bind(HotAction::start, kKeyA, {KeyboardModifier::control})};
  manager.deliver(first);
  ASSERT_EQ(backend.keys.size(), 1u);
  manager.suspend();
  EXPECT_TRUE(backend.keys.empty());
  EXPECT_TRUE(manager.registered().empty());
  // Differs from the first list by the added view entry, so the count after resuming tells which
  // of the two lists was registered.
  const std::vector<models::HotKeyAction> second{bind(HotAction::start, kKeyA, {KeyboardModifier::control}),
                                                 bind(HotAction::view, kKeyF5, {KeyboardModifier::alt})};
  manager.deliver(second);
  EXPECT_TRUE(backend.keys.empty()) << "registered while suspended";
  manager.resume();
  ASSERT_EQ(backend.keys.size(), 2u);
  EXPECT_EQ(backend.keys[1].key, kKeyF5);
  // A second resume, or one without a suspend, registers nothing again.
  const int unregisters = backend.unregisters;
  manager.resume();
  // The count is three by now: the first delivery, the suspend and the first resume each cleared
  // the backend once. The delivery made while suspended added none, and the second resume must not
  // make it four.
  EXPECT_EQ(backend.unregisters, unregisters);
}

TEST_F(HotKeysTest, X11BackendWithoutADisplayReportsItself) {
  // The opposite condition guards the next test, so a given run exercises one of the two and skips
  // the other.
  if (QGuiApplication::platformName() == "xcb") GTEST_SKIP() << "an X display is present";
  auto backend = makeX11Backend();
  EXPECT_TRUE(backend->unsupportedReason().startsWith("Global hot keys")) << backend->unsupportedReason().toStdString();
  HotKey key{"id", kKeyA, {KeyboardModifier::control}};
  // Without a display a registration has to come back with an error text, and clearing afterwards
  // must work with nothing registered.
  EXPECT_FALSE(backend->registerKey(key, [] {}).isEmpty());
  backend->unregisterAll();
}

TEST_F(HotKeysTest, X11GrabsAreRealAndTheirPressesRunTheHandler) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "no X display (run by app_hotkeys_x11)";
  auto backend = makeX11Backend();
  ASSERT_TRUE(backend->unsupportedReason().isEmpty());
  int pressed = 0;
  const HotKey ctrlAltF5{"a", kKeyF5, {KeyboardModifier::control, KeyboardModifier::alt}};
  ASSERT_EQ(backend->registerKey(ctrlAltF5, [&] { ++pressed; }), "");
  // The fn modifier is refused with an error text rather than being dropped, which would leave a
  // grab on the bare A key.
  EXPECT_FALSE(backend->registerKey({"b", kKeyA, {KeyboardModifier::fn}}, [] {}).isEmpty());

  // Another client cannot take the same combination.
  xcb_connection_t* other = xcb_connect(nullptr, nullptr);
  // `xcb_connect` returns a connection object even when it fails, so the error state is what has
  // to be tested, not the pointer.
  ASSERT_FALSE(xcb_connection_has_error(other));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
  // X keycodes on Linux are the evdev code plus 8: F5 is 63, giving 71, and A below is 30, giving
  // 38.
  const auto f5 = static_cast<xcb_keycode_t>(63 + 8);
  // The checked request with `xcb_request_check` waits for the server's verdict: null when the
  // grab was granted, otherwise an error the caller must free. XCB_ACCESS is the server's answer
  // when another client already holds the same key and modifiers.
  xcb_generic_error_t* error = xcb_request_check(
      other, xcb_grab_key_checked(other, 1, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1, f5, XCB_GRAB_MODE_ASYNC,
                                  XCB_GRAB_MODE_ASYNC));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->error_code, XCB_ACCESS);
  free(error);
  // ... and what the other client holds cannot be taken by us.
  const auto keyA = static_cast<xcb_keycode_t>(30 + 8);
  EXPECT_EQ(xcb_request_check(other, xcb_grab_key_checked(other, 1, root, XCB_MOD_MASK_CONTROL, keyA,
                                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)),
            nullptr);
  // The second connection must still be open at this point, since the server releases a client's
  // grabs when it disconnects.
  EXPECT_EQ(backend->registerKey({"c", kKeyA, {KeyboardModifier::control}}, [] {}),
            "The combination is taken by another program");
  xcb_disconnect(other);

  // A key press on the root window with Num Lock on still matches.
  xcb_key_press_event_t press{};
  // The event is built by hand and passed straight to Qt's native event filters, so the matching
  // is tested without a real key press going through the server.
  press.response_type = XCB_KEY_PRESS;
  press.detail = f5;
  press.root = root;
  press.event = root;
  // Mod2 is where Num Lock usually sits. The state is 4 + 8 + 16 = 28, while the registered
  // combination is only 4 + 8 = 12, so the extra bit has to be ignored for a match.
  press.state = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_2;
  qintptr result = 0;
  // True means a filter consumed the event. The handler has already run by the time the call
  // returns, so `pressed` can be checked right away.
  EXPECT_TRUE(QAbstractEventDispatcher::instance()->filterNativeEvent("xcb_generic_event_t", &press, &result));
  EXPECT_EQ(pressed, 1);
  press.state = XCB_MOD_MASK_CONTROL;  // without alt: not ours
  // With Alt missing the event must be left unconsumed, so that it can go on to whoever else
  // handles it, and the counter stays at 1.
  EXPECT_FALSE(QAbstractEventDispatcher::instance()->filterNativeEvent("xcb_generic_event_t", &press, &result));
  EXPECT_EQ(pressed, 1);
  backend->unregisterAll();
}

}  // namespace
}  // namespace app::hotkeys
