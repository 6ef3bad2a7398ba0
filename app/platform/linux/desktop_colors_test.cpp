#include "app/platform/linux/desktop_colors.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/common/test_application.h"
#include "app/testing/portal_standin.h"

namespace app::platform::linux {
namespace {

using models::Brightness;
using testing::PortalStandIn;
using testing::portalAccent;

class DesktopColorsTest : public ::testing::Test {
 protected:
  /// A client of the stand-in's bus, as the app's session bus would be.
  QDBusConnection client(const PortalStandIn& portal) {
    // Qt returns the existing connection when a name is already in use, so the counter gives each
    // client a new one.
    const QString name = QStringLiteral("desktop-colors-client-%1").arg(++clients_);
    names_.push_back(name);
    return QDBusConnection::connectToBus(portal.address(), name);
  }
  void SetUp() override {
    // The bus client stays for the run, and with it the application object it needs.
    common::keepApplication<QApplication>();
  }
  void TearDown() override {
    // Qt holds a named connection until it is dropped by name, even when all its QDBusConnection
    // objects are gone.
    for (const QString& n : names_) QDBusConnection::disconnectFromBus(n);
  }

  QTemporaryDir dir_;
  int clients_ = 0;
  std::vector<QString> names_;
};

TEST_F(DesktopColorsTest, ThePortalsSchemeAndAccentAreReadAndFollowed) {
  PortalStandIn portal(dir_.path());
  ASSERT_TRUE(portal.ready()) << "the stand-in portal did not come up";
  portal.set("color-scheme", QVariant::fromValue(1u), false);
  portal.set("accent-color", portalAccent(0.2, 0.4, 0.6), false);
  DesktopColors colors(client(portal), [] { return false; });
  EXPECT_TRUE(colors.portalFound());
  EXPECT_EQ(colors.brightness(), Brightness::dark);
  // Each component is scaled by 255: 0.2 gives 51 (0x33), 0.4 gives 102 (0x66) and 0.6 gives 153
  // (0x99), under an opaque alpha of 0xFF.
  EXPECT_EQ(colors.accentColor(), 0xFF336699u);

  QSignalSpy changed(&colors, &common::PlatformColors::changed);
  portal.set("color-scheme", QVariant::fromValue(2u));
  // The wait runs the event loop that delivers the signal. It is an ASSERT because the checks
  // after it mean nothing without the change.
  ASSERT_TRUE(changed.wait(10000)) << "no change after the portal turned light";
  EXPECT_EQ(colors.brightness(), Brightness::light);
  portal.set("accent-color", portalAccent(1, 0, 0));
  ASSERT_TRUE(changed.wait(10000)) << "no change after the portal's accent changed";
  EXPECT_EQ(colors.accentColor(), 0xFFFF0000u);
  // The unset form of the accent: components outside [0, 1].
  portal.set("accent-color", portalAccent(-1, -1, -1));
  ASSERT_TRUE(changed.wait(10000)) << "no change after the portal's accent was unset";
  EXPECT_EQ(colors.accentColor(), std::nullopt);
  // Back to dark, then "no preference": the palette decides again (light here).
  portal.set("color-scheme", QVariant::fromValue(1u));
  ASSERT_TRUE(changed.wait(10000));
  EXPECT_EQ(colors.brightness(), Brightness::dark);
  // Coming from dark, a light result must stem from the palette; straight after the earlier light
  // scheme it would prove nothing.
  portal.set("color-scheme", QVariant::fromValue(0u));
  ASSERT_TRUE(changed.wait(10000));
  EXPECT_EQ(colors.brightness(), Brightness::light);
}

TEST_F(DesktopColorsTest, SchemeValuesAndAccentFormsMapAsTheDesktopMeansThem) {
  PortalStandIn portal(dir_.path());
  ASSERT_TRUE(portal.ready()) << "the stand-in portal did not come up";
  struct Scheme {
    QVariant value;  // invalid: the portal has no such key
    bool paletteDark;
    Brightness expected;
  };
  // 1 prefers dark, 2 prefers light; no preference, an unknown value or none
  // at all leave it to the palette's window colour.
  const Scheme schemes[] = {
      {QVariant::fromValue(1u), false, Brightness::dark}, {QVariant::fromValue(2u), true, Brightness::light},
      {QVariant::fromValue(0u), true, Brightness::dark},  {QVariant::fromValue(0u), false, Brightness::light},
      {QVariant::fromValue(7u), true, Brightness::dark},  {QVariant::fromValue(QString("x")), false, Brightness::light},
      {QVariant(), true, Brightness::dark},               {QVariant(), false, Brightness::light},
  };
  int row = 0;
  for (const Scheme& c : schemes) {
    // The counter runs on through both tables, so a trace of 8 is the first accent row.
    SCOPED_TRACE(row++);
    // One portal serves all rows, so a missing key has to be removed or the previous row's value
    // would remain.
    if (c.value.isValid()) portal.set("color-scheme", c.value, false);
    else portal.unset("color-scheme");
    DesktopColors colors(client(portal), [&c] { return c.paletteDark; });
    // This holds for a missing key too: an error saying the key is not found still shows that a
    // portal answered.
    EXPECT_TRUE(colors.portalFound());
    EXPECT_EQ(colors.brightness(), c.expected);
  }
  struct Accent {
    QVariant value;
    std::optional<std::uint32_t> expected;
  };
  // Components round to the nearest step: 0.5 is 127.5 and becomes 0x80, 0.25 becomes 0x40 and
  // 0.75 becomes 0xBF. Values out of range are refused, not clamped, and a plain number is no
  // colour.
  const Accent accents[] = {
      {portalAccent(0, 0, 0), 0xFF000000u},        {portalAccent(1, 1, 1), 0xFFFFFFFFu},
      {portalAccent(0.5, 0.25, 0.75), 0xFF8040BFu}, {portalAccent(1.01, 0, 0), std::nullopt},
      {portalAccent(0, -0.5, 0), std::nullopt},     {QVariant::fromValue(3u), std::nullopt},
      {QVariant(), std::nullopt},
  };
  // Dark from the portal against a light palette shows below that a refused accent leaves the
  // scheme alone.
  portal.set("color-scheme", QVariant::fromValue(1u), false);
  for (const Accent& c : accents) {
    SCOPED_TRACE(row++);
    if (c.value.isValid()) portal.set("accent-color", c.value, false);
    else portal.unset("accent-color");
    DesktopColors colors(client(portal), [] { return false; });
    EXPECT_EQ(colors.accentColor(), c.expected);
    EXPECT_EQ(colors.brightness(), Brightness::dark);
  }
}

TEST_F(DesktopColorsTest, WithoutAPortalOrABusThePalettesWindowColourDecides) {
  // Here the bus runs without a portal on it, so the read fails with an error other than a missing
  // key.
  PortalStandIn bare(dir_.path(), false);
  ASSERT_TRUE(bare.ready(false)) << "the stand-in bus did not come up";
  for (bool paletteDark : {false, true}) {
    DesktopColors colors(client(bare), [paletteDark] { return paletteDark; });
    EXPECT_FALSE(colors.portalFound());
    EXPECT_EQ(colors.brightness(), paletteDark ? Brightness::dark : Brightness::light);
    EXPECT_EQ(colors.accentColor(), std::nullopt);
  }
  // A bus that cannot be reached at all.
  DesktopColors unreachable(QDBusConnection::connectToBus("unix:path=" + dir_.path() + "/none", "unreachable"),
                            [] { return true; });
  EXPECT_EQ(unreachable.brightness(), Brightness::dark);
  EXPECT_EQ(unreachable.accentColor(), std::nullopt);
  // This connection was not made by `client`, so TearDown does not know its name.
  QDBusConnection::disconnectFromBus("unreachable");
}

}  // namespace
}  // namespace app::platform::linux
