// The decisions of the cards, the scaffold, the dialogs and the effects.
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/common/navigator.h"
#include "app/widgets/card_style.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/effects.h"
#include "app/widgets/measure.h"
#include "app/widgets/text_theme.h"
#include "app/widgets/qml_fixture.h"
#include "app/widgets/scaffold_state.h"

namespace app::widgets {
namespace {

using common::ColorScheme;
using enums::CommonCardType;

// Selection picks the colour set, while the active state changes the outline of a plain card and
// leaves a filled card as it is.
TEST(CardStyleTest, ColoursByKindSelectionAndState) {
  const ColorScheme s = common::genColorScheme(0xFF1976D2, false, enums::SchemeVariant::content);
  EXPECT_EQ(cardColors(s, CommonCardType::plain, false, false),
            (CardColors{s.surfaceContainerLow, s.onSurfaceVariant, s.surfaceContainerHighest}));
  // An active card is outlined in a translucent primary: 60% when unselected, 80% when selected,
  // against the full primary of a card that is selected but not active.
  EXPECT_EQ(cardColors(s, CommonCardType::plain, false, true).outline, common::opacity60(s.primary));
  EXPECT_EQ(cardColors(s, CommonCardType::plain, true, false),
            (CardColors{s.secondaryContainer, s.onSecondaryContainer, s.primary}));
  EXPECT_EQ(cardColors(s, CommonCardType::plain, true, true).outline, common::opacity80(s.primary));
  // Both states must give the same colours, and neither may bring in an outline.
  for (bool active : {false, true}) {
    EXPECT_EQ(cardColors(s, CommonCardType::filled, false, active),
              (CardColors{s.surfaceContainerHigh, s.onSurfaceVariant, std::nullopt}));
    EXPECT_EQ(cardColors(s, CommonCardType::filled, true, active),
              (CardColors{common::opacity80(s.secondaryContainer), s.onSecondaryContainer, std::nullopt}));
  }
}

class ScaffoldStateTest : public QmlFixture {};

// Reports wait for the event loop, so the count stays at 0 until events are processed. They are
// not merged: three adds with one duplicate give two reports, and two successful deletes bring the
// total to four, while deleting a missing keyword adds none.
TEST_F(ScaffoldStateTest, KeywordsAreAddedOnceAndReportedAfterwards) {
  CommonScaffoldState st;
  QSignalSpy reported(&st, &CommonScaffoldState::keywordsReported);
  st.addKeyword("info");
  st.addKeyword("info");
  st.addKeyword("error");
  EXPECT_EQ(st.keywords(), (QStringList{"info", "error"}));
  EXPECT_EQ(reported.size(), 0);  // not during the change
  QCoreApplication::processEvents();
  EXPECT_EQ(reported.size(), 2);
  st.deleteKeyword("missing");
  st.deleteKeyword("info");
  st.deleteKeyword("error");
  QCoreApplication::processEvents();
  // Asserted rather than expected, because reading the last report of an empty spy would be
  // invalid.
  ASSERT_EQ(reported.size(), 4);
  EXPECT_TRUE(reported.last()[0].toStringList().isEmpty());
}

// The first clear empties the field and stays in search; the second, on an empty field, leaves it.
TEST_F(ScaffoldStateTest, CloseTwiceClearsThenLeavesSearch) {
  CommonScaffoldState st;
  QSignalSpy search(&st, &CommonScaffoldState::search);
  st.enterSearch();
  EXPECT_FALSE(st.searching());  // no search state passed
  st.setSearchable(true);
  st.enterSearch();
  EXPECT_TRUE(st.searching());
  st.setSearchText("abc");
  st.handleClear();
  EXPECT_TRUE(st.searching());
  EXPECT_EQ(st.searchText(), "");
  // One report for "abc" and one for the cleared text, so entering the search reported nothing
  // itself.
  ASSERT_EQ(search.size(), 2);
  EXPECT_EQ(search[1][0].toString(), "");
  st.handleClear();
  EXPECT_FALSE(st.searching());
  EXPECT_EQ(search.size(), 2);  // leaving on an empty field reports nothing
}

TEST_F(ScaffoldStateTest, BackWhileSearchingLeavesSearchAndKeepsThePage) {
  std::map<QString, QUrl> pages = {{"/", QUrl("qrc:/a")}, {"/home", QUrl("qrc:/b")}};
  // Declared before the scaffold state, so the navigator is destroyed after the state attached to
  // it.
  common::AppNavigator nav(pages);
  nav.pushNamed("/home");
  CommonScaffoldState st;
  st.attachNavigator(&nav);
  st.setSearchable(true);
  st.enterSearch();
  st.setSearchText("x");
  // The open search uses up this back step: the pop is refused, the text is cleared and both pages
  // stay. Only the next step removes a page, from 2 to 1.
  EXPECT_FALSE(nav.maybePop());
  EXPECT_FALSE(st.searching());
  EXPECT_EQ(st.searchText(), "");
  EXPECT_EQ(nav.stack().size(), 2);
  EXPECT_TRUE(nav.maybePop());
  EXPECT_EQ(nav.stack().size(), 1);
}

TEST_F(ScaffoldStateTest, TheLoadingBarShowsOnlyOnTheMobileLayout) {
  CommonScaffoldState st;
  st.setLoading(true);
  EXPECT_FALSE(st.loadingBarVisible());
  st.setMobile(true);
  EXPECT_TRUE(st.loadingBarVisible());
  st.setLoading(false);
  EXPECT_FALSE(st.loadingBarVisible());
  // The list holds the gaps between actions followed by a closing 8. Three actions have two gaps
  // of 4 between them, and no actions still leave the closing 8. The second argument replaces the
  // 4 but not the closing gap.
  EXPECT_EQ(genActionsGaps(0), std::vector<double>{8});
  EXPECT_EQ(genActionsGaps(3), (std::vector<double>{4, 4, 8}));
  EXPECT_EQ(genActionsGaps(2, 10), (std::vector<double>{10, 8}));
}

TEST_F(ScaffoldStateTest, InputDialogResetAndSubmit) {
  // Reset is offered only when there is a reset value and the initial text differs from it.
  EXPECT_FALSE(InputDialogState("7890", QString("7890")).showReset());
  EXPECT_FALSE(InputDialogState("7890", std::nullopt).showReset());
  InputDialogState st("1", QString("7890"));
  EXPECT_TRUE(st.showReset());
  QSignalSpy closed(&st, &InputDialogState::closed);
  st.setText("bad");
  // The argument is the validation message for the current text. A non-empty one is kept as the
  // error and holds the dialog open; an empty one lets it close with the text.
  EXPECT_FALSE(st.submit("Invalid port"));
  EXPECT_EQ(st.errorText(), "Invalid port");
  EXPECT_EQ(closed.size(), 0);
  st.setText("8080");
  EXPECT_TRUE(st.submit(""));
  // Reset also closes the dialog, handing over the reset value and not the text "8080" typed
  // before.
  st.reset();
  ASSERT_EQ(closed.size(), 2);
  EXPECT_EQ(closed[0][0].toString(), "8080");
  EXPECT_EQ(closed[1][0].toString(), "7890");
  // The reset button is decided when the dialog opens, not per keystroke.
  st.setText("7890");
  EXPECT_TRUE(st.showReset());
}

TEST_F(ScaffoldStateTest, AddDialogValidatesAndReturnsAValueOrAPair) {
  // A caller's own error takes precedence over the default message for an empty field, and the
  // last argument chooses between the key and the value wording.
  EXPECT_EQ(addDialogFieldError("", "", false), "Value cannot be empty");
  EXPECT_EQ(addDialogFieldError("", "", true), "Key cannot be empty");
  EXPECT_EQ(addDialogFieldError("", "Own error", false), "Own error");
  EXPECT_EQ(addDialogFieldError("x", "", false), "");
  AddDialogState plain(false);
  QSignalSpy plainClosed(&plain, &AddDialogState::closed);
  // The arguments are the key, its error, the value and its error. Without a key field the empty
  // key is ignored, so "v" alone is enough.
  EXPECT_FALSE(plain.submit("", "", "", ""));
  EXPECT_TRUE(plain.submit("", "", "v", ""));
  EXPECT_EQ(plainClosed[0][0].toString(), "v");
  AddDialogState pair(true);
  QSignalSpy pairClosed(&pair, &AddDialogState::closed);
  EXPECT_FALSE(pair.submit("", "", "v", ""));
  // Both fields are filled here, so it is the value's own error that refuses the pair.
  EXPECT_FALSE(pair.submit("k", "", "v", "taken"));
  EXPECT_TRUE(pair.submit("k", "", "v", ""));
  EXPECT_EQ(pairClosed[0][0].toStringList(), (QStringList{"k", "v"}));
  // The content is the view less 40 in each direction, held between 0 and 300 x 500. A view of 200
  // x 300 gives 160 x 260, and one of 20 x 10 gives 0 x 0 instead of a negative size.
  EXPECT_EQ(dialogContentSize(1000, 900), QSizeF(300, 500));
  EXPECT_EQ(dialogContentSize(200, 300), QSizeF(160, 260));
  EXPECT_EQ(dialogContentSize(20, 10), QSizeF(0, 0));
}

// The grey is the luminance plus 30 with the alpha unchanged: black becomes 0x1E, which is 30, and
// white would reach 285 but stops at 255.
TEST(EffectsTest, DisabledMaskTurnsBlackInto30Grey) {
  EXPECT_EQ(disabledMaskColor(0xFF000000), 0xFF1E1E1Eu);
  EXPECT_EQ(disabledMaskColor(0x80000000), 0x801E1E1Eu);
  EXPECT_EQ(disabledMaskColor(0xFFFFFFFF), 0xFFFFFFFFu);
  // Pure green: 0.7152 * 255 + 30 = 212.4.
  EXPECT_EQ(disabledMaskColor(0xFF00FF00), 0xFFD4D4D4u);
}

TEST(EffectsTest, EmojiRunsSplitTheText) {
  EXPECT_EQ(emojiRuns("plain text"), (std::vector<TextRun>{{"plain text", false}}));
  // Neighbouring emoji share a single run, here a flag made of two regional indicators and a face.
  EXPECT_EQ(emojiRuns(QString::fromUtf8("\U0001F1EF\U0001F1F5\U0001F600")),
            (std::vector<TextRun>{{QString::fromUtf8("\U0001F1EF\U0001F1F5\U0001F600"), true}}));
  // Spaces stay with the text beside them, and the digits count as text.
  EXPECT_EQ(emojiRuns(QString::fromUtf8("HK \U0001F1ED\U0001F1F0 01")),
            (std::vector<TextRun>{{"HK ", false}, {QString::fromUtf8("\U0001F1ED\U0001F1F0"), true}, {" 01", false}}));
  // The zero-width joiner between the two emoji must not split the run.
  EXPECT_EQ(emojiRuns(QString::fromUtf8("\U0001F468\u200D\U0001F469")).size(), 1u);
  EXPECT_TRUE(emojiRuns("").empty());
}

class MeasureTest : public QmlFixture {};

// Here computed() counts the line heights worked out since the scale was last set: asking for
// bodyMedium twice and titleMedium once gives 2. A new scale drops them, so the count restarts at
// 0.
TEST_F(MeasureTest, LineHeightsComputeOncePerScale) {
  Measure m(1);
  const double h = m.bodyMediumHeight();
  EXPECT_GT(h, 0);
  m.bodyMediumHeight();
  m.titleMediumHeight();
  EXPECT_EQ(m.computed(), 2);
  m.of(1.4);
  EXPECT_EQ(m.computed(), 0);
  EXPECT_GT(m.bodyMediumHeight(), h);
  EXPECT_EQ(m.computed(), 1);
  const QSizeF one = m.computeTextSize("abc", textFont(TextRole::bodyMedium));
  const QSizeF two = m.computeTextSize("abc\nabcdef", textFont(TextRole::bodyMedium));
  EXPECT_GT(two.width(), one.width());
  EXPECT_GT(two.height(), one.height());
  // Limited to one line, the wider second line no longer counts and the size equals that of "abc".
  EXPECT_EQ(m.computeTextSize("abc\nabcdef", textFont(TextRole::bodyMedium), 1), one);
  // The text must be strictly wider than its space, so an exact fit needs no tooltip.
  EXPECT_FALSE(needsTooltip(100, 100));
  EXPECT_TRUE(needsTooltip(100.5, 100));
}

// The font, the insets and the measurer's line heights of components already
// on screen follow a change of the text scale, and so does the theme object.
TEST_F(MeasureTest, AChangeOfTheTextScaleRestylesWhatIsOnScreen) {
  // The two extra properties on the root bind to the kit, so reading them shows whether a change
  // signal reached QML, not just whether the C++ value changed.
  auto root = create(R"(
    import QtQuick
    import Quarn.Kit
    import Quarn.Widgets
    Column {
      width: 300
      property real lineHeight: Kit.measure.bodyMediumHeight
      property real themeScale: Kit.theme.textScaleFactor
      InfoHeader { objectName: "header"; width: 300; info: ({ label: "Traffic" }) }
      NullStatus { label: "Nothing here" }
    })");
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 300, 200);
  // A fatal assertion cannot be used in a lambda that returns a value, so a missing text adds a
  // failure and returns 0.
  auto pixelSize = [&root](const char* text) {
    for (QQuickItem* t : root->findChildren<QQuickItem*>())
      if (t->inherits("QQuickText") && t->property("text").toString() == text)
        return t->property("font").value<QFont>().pixelSize();
    ADD_FAILURE() << "no text " << text;
    return 0;
  };
  auto* header = root->findChild<QQuickItem*>("header");
  ASSERT_TRUE(header);
  // The kit is shared by the whole process, so the scale is set explicitly before the baseline is
  // read.
  widgetKit().setTextScale(1);
  settle();
  EXPECT_EQ(pixelSize("Traffic"), 14);
  EXPECT_EQ(pixelSize("Nothing here"), 16);
  EXPECT_DOUBLE_EQ(header->property("leftInset").toDouble(), 16);
  const double lineHeight = root->property("lineHeight").toDouble();
  const double headerHeight = header->implicitHeight();

  widgetKit().setTextScale(1.4);
  settle();
  EXPECT_EQ(pixelSize("Traffic"), 20);       // 14 x 1.4 = 19.6
  EXPECT_EQ(pixelSize("Nothing here"), 22);  // 16 x 1.4 = 22.4
  EXPECT_DOUBLE_EQ(header->property("leftInset").toDouble(), 16 * 1.2);  // ap: half the growth
  EXPECT_GT(header->implicitHeight(), headerHeight);
  EXPECT_GT(root->property("lineHeight").toDouble(), lineHeight);
  EXPECT_DOUBLE_EQ(root->property("themeScale").toDouble(), 1.4);

  // Going back checks that the old sizes return exactly, and also leaves the shared kit at scale 1
  // for later tests.
  widgetKit().setTextScale(1);
  settle();
  EXPECT_EQ(pixelSize("Traffic"), 14);
  EXPECT_DOUBLE_EQ(root->property("lineHeight").toDouble(), lineHeight);
}

// The theme object's derived colours follow the scheme, each computed once per theme.
TEST_F(MeasureTest, TheThemeObjectFollowsTheScheme) {
  ThemeObject theme;
  const common::ColorScheme light = common::genColorScheme(0xFF1976D2, false, enums::SchemeVariant::content);
  const common::ColorScheme dark = common::genColorScheme(0xFF1976D2, true, enums::SchemeVariant::content);
  int changes = 0;
  QObject::connect(&theme, &ThemeObject::changed, [&changes] { ++changes; });
  theme.set(light, 1.2);
  EXPECT_EQ(theme.darken3PrimaryContainer(), toQColor(common::blendDarken(light.primaryContainer, false, 0.3)));
  EXPECT_EQ(theme.darken2SecondaryContainer(), toQColor(common::blendDarken(light.secondaryContainer, false, 0.2)));
  // One cache entry for each of the two colours read so far.
  EXPECT_EQ(theme.theme().cacheSize(), 2u);
  // An equal scheme and scale must be ignored, so the count of changes stays at 1.
  theme.set(light, 1.2);
  EXPECT_EQ(changes, 1);
  theme.set(dark, 1.2);
  EXPECT_EQ(changes, 2);
  // The new scheme starts with an empty cache; otherwise the next read could return the light
  // colour.
  EXPECT_EQ(theme.theme().cacheSize(), 0u);
  EXPECT_EQ(theme.darken3PrimaryContainer(), toQColor(common::blendDarken(dark.primaryContainer, true, 0.3)));
  EXPECT_DOUBLE_EQ(theme.textScaleFactor(), 1.2);
}

}  // namespace
}  // namespace app::widgets
