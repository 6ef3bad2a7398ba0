#include "app/common/base/shown_text.h"

#include <gtest/gtest.h>

namespace app::common {
namespace {

std::string times(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ShownText, BytesThatAreNoUtf8CountOneCharacterEachSoNoLengthPassesUncut) {
  constexpr std::size_t n = kShownTextCharacters;
  struct Case {
    std::string text, shown;
  } cases[] = {
      // Stray continuation bytes, as a server's Latin-1 or broken text: one each.
      {std::string(2 << 20, '\x80'), std::string(n, '\x80') + "…"},
      {times("\xff\xfe", 2 << 19), times("\xff\xfe", n / 2) + "…"},
      // A lead byte whose sequence is cut short counts alone; the next byte too.
      {times("\xe9" "a", n), times("\xe9" "a", n / 2) + "…"},
      {times("\xf0\x9f\x98", n), times("\xf0\x9f\x98", n / 3) + "\xf0\x9f" "…"},
      // Well-formed text as before: whole characters.
      {times("a😀错", n), times("a😀错", n / 3) + "a😀" "…"},
      {times("x\n", 50), times("x\n", 9) + "x" "…"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shownText(c.text), c.shown) << c.text.substr(0, 12);
    // Cutting what was cut changes nothing.
    EXPECT_EQ(shownText(shownText(c.text)), shownText(c.text));
  }
}

TEST(ShownText, QtTextsAreCutBetweenCharactersNeverInsideASurrogatePair) {
  constexpr qsizetype n = kShownTextCharacters;
  const QString emoji = QString::fromUtf8("😀");
  struct Case {
    QString text, shown;
  } cases[] = {
      {QString(), QString()},
      {QString(n, u'a'), QString(n, u'a')},
      {QString(n + 1, u'a'), QString(n, u'a') + "…"},
      {emoji.repeated(1 << 20), emoji.repeated(n) + "…"},
      {QString(1 << 20, QChar::ReplacementCharacter), QString(n, QChar::ReplacementCharacter) + "…"},
      {QString("a\n").repeated(4000), QString("a\n").repeated(9) + "a…"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shownText(c.text), c.shown) << c.text.left(12).toStdString();
    EXPECT_EQ(shownText(shownText(c.text)), shownText(c.text));
  }
  EXPECT_EQ(cutForShowing(QString(20000, u'b'), 10000, 400), QString(10000, u'b') + "…");
}

}  // namespace
}  // namespace app::common
