/*
 * Maps the system's appearance name and accent colour to the app's brightness and colour values.
 * AppearanceColors asks its AppearanceCalls anew on each read and keeps no copy, so a change of
 * look shows at the next read. On Apple platforms NativeCalls sends the messages through the
 * Objective-C runtime; elsewhere the factory returns null, which reads as a light look without an
 * accent.
 */
#include "app/platform/macos/appearance_colors.h"

#ifdef __APPLE__
#include <objc/message.h>
#include <objc/runtime.h>
#endif

namespace app::platform::macos {

AppearanceColors::AppearanceColors(std::unique_ptr<AppearanceCalls> calls, QObject* parent)
    : common::PlatformColors(parent), calls_(std::move(calls)) {}

models::Brightness AppearanceColors::brightness() const {
  const std::optional<std::string> name = calls_ ? calls_->bestAppearanceName() : std::nullopt;
  // An empty optional is unequal to the string and so gives light. Only this exact name gives
  // dark; other dark-sounding names do not.
  return name == "NSAppearanceNameDarkAqua" ? models::Brightness::dark : models::Brightness::light;
}

std::optional<std::uint32_t> AppearanceColors::accentColor() const {
  const std::optional<Rgb> c = calls_ ? calls_->controlAccentColor() : std::nullopt;
  if (!c) return std::nullopt;
  // Components become 8-bit channels under full alpha: 0, 0.478 and 1 give 0xFF007AFF, since 0.478
  // * 255 is about 122, or 0x7A.
  return common::opaqueColor(c->red, c->green, c->blue);
}

#ifdef __APPLE__
namespace {

// Messages through the runtime, each cast to the method's own signature.
id message(id target, const char* selector) {
  // objc_msgSend leaves arguments where the caller put them, so a cast that differs from the
  // method's signature would misplace them or the result. A message to nil returns nil, which lets
  // calls be chained and checked once at the end.
  return reinterpret_cast<id (*)(id, SEL)>(objc_msgSend)(target, sel_registerName(selector));
}
id message(id target, const char* selector, id argument) {
  return reinterpret_cast<id (*)(id, SEL, id)>(objc_msgSend)(target, sel_registerName(selector), argument);
}
// The component getters return CGFloat, which is double on 64-bit macOS.
double component(id color, const char* selector) {
  return reinterpret_cast<double (*)(id, SEL)>(objc_msgSend)(color, sel_registerName(selector));
}
// Sending a selector the target lacks raises an Objective-C exception, so newer methods are asked
// for first. It works for class objects too, and nil counts as not responding.
bool responds(id target, const char* selector) {
  return target != nil &&
         reinterpret_cast<BOOL (*)(id, SEL, SEL)>(objc_msgSend)(target, sel_registerName("respondsToSelector:"),
                                                                 sel_registerName(selector));
}
// The string comes back autoreleased, so callers must not release it.
id text(const char* utf8) {
  return reinterpret_cast<id (*)(id, SEL, const char*)>(objc_msgSend)(
      reinterpret_cast<id>(objc_getClass("NSString")), sel_registerName("stringWithUTF8String:"), utf8);
}

class NativeCalls final : public AppearanceCalls {
 public:
  std::optional<std::string> bestAppearanceName() override {
    id app = message(reinterpret_cast<id>(objc_getClass("NSApplication")), "sharedApplication");
    if (!responds(app, "effectiveAppearance")) return std::nullopt;
    id appearance = message(app, "effectiveAppearance");
    if (!responds(appearance, "bestMatchFromAppearancesWithNames:")) return std::nullopt;
    id names[] = {text("NSAppearanceNameAqua"), text("NSAppearanceNameDarkAqua")};
    // The count must match the length of names, because the array is read through a bare pointer.
    id list = reinterpret_cast<id (*)(id, SEL, const id*, unsigned long)>(objc_msgSend)(
        reinterpret_cast<id>(objc_getClass("NSArray")), sel_registerName("arrayWithObjects:count:"), names, 2);
    id best = message(appearance, "bestMatchFromAppearancesWithNames:", list);
    if (best == nil) return std::nullopt;
    // The characters belong to the Objective-C string, so they are copied into a std::string
    // before returning.
    const char* utf8 = reinterpret_cast<const char* (*)(id, SEL)>(objc_msgSend)(best, sel_registerName("UTF8String"));
    return utf8 ? std::optional<std::string>(utf8) : std::nullopt;
  }
  std::optional<Rgb> controlAccentColor() override {
    id colors = reinterpret_cast<id>(objc_getClass("NSColor"));
    if (!responds(colors, "controlAccentColor")) return std::nullopt;
    id srgb = message(reinterpret_cast<id>(objc_getClass("NSColorSpace")), "sRGBColorSpace");
    // The accent is a dynamic colour, and the component getters raise an exception for colours
    // outside an RGB space. The conversion comes first for that reason, and gives nil when it is
    // not possible.
    id color = message(message(colors, "controlAccentColor"), "colorUsingColorSpace:", srgb);
    if (color == nil) return std::nullopt;
    return Rgb{component(color, "redComponent"), component(color, "greenComponent"), component(color, "blueComponent")};
  }
};

}  // namespace

std::unique_ptr<AppearanceCalls> nativeAppearanceCalls() { return std::make_unique<NativeCalls>(); }
#else
// Null is a valid value for AppearanceColors, which checks for it before each call.
std::unique_ptr<AppearanceCalls> nativeAppearanceCalls() { return nullptr; }
#endif

}  // namespace app::platform::macos
