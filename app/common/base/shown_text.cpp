/*
 * Cuts a text to a number of characters and lines in one forward scan, once for UTF-8 bytes and
 * once for UTF-16, and marks the cut. The scan stops at the first limit it meets, so its cost
 * follows the limits and not the length of the text.
 */
#include "app/common/base/shown_text.h"

namespace app::common {
namespace {

/// The number of bytes of the well-formed UTF-8 sequence at `i`, else 1.
std::size_t sequenceAt(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t n = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                  : lead >= 0xF0 && lead <= 0xF4 ? 4 : 1;
  // The length is checked before the loop reads ahead, so a sequence cut off by the end of the
  // text counts byte by byte.
  if (n == 1 || i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

std::string cutForShowing(std::string_view text, std::size_t most, int mostLines) {
  std::size_t characters = 0;
  int lines = 1;
  for (std::size_t i = 0; i < text.size(); i += sequenceAt(text, i)) {
    // Tested before the character at `i` is counted, so a text of exactly `most` characters passes
    // whole. The newline that would open one line too many is dropped: with 10 lines, "x\n"
    // repeated keeps nine newlines and a last "x".
    if (characters == most || (text[i] == '\n' && lines == mostLines)) {
      return std::string(text.substr(0, i)) + kCutMark;
    }
    ++characters;
    if (text[i] == '\n') ++lines;
  }
  return std::string(text);
}

QString cutForShowing(const QString& text, std::size_t most, int mostLines) {
  std::size_t characters = 0;
  int lines = 1;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (characters == most || (text[i] == u'\n' && lines == mostLines)) {
      return text.left(i) + QString::fromUtf8(kCutMark);
    }
    // A surrogate pair is one character: the cut never falls inside it.
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ++i;
    ++characters;
    if (text[i] == u'\n') ++lines;
  }
  return text;
}

std::string shownText(std::string_view text) { return cutForShowing(text, kShownTextCharacters, kShownTextLines); }
QString shownText(const QString& text) { return cutForShowing(text, kShownTextCharacters, kShownTextLines); }

}  // namespace app::common
