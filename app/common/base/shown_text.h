#pragma once

// The one cut every text from outside passes before a view lays it out:
// panel messages and failure texts, engine errors, names, codes and titles.
// Laying out a text costs time in its length on the window's thread, so a
// text too long to read is cut between characters and ends in `kCutMark`.
//
//   label.setText(shownText(reply.message));          // at most 200 characters, 10 lines
//   notes.setText(cutForShowing(body, 10000, 400));   // a longer reading, still bounded

#include <QString>

#include <cstddef>
#include <string>
#include <string_view>

namespace app::common {

/// A short text (a message, a name, a code) is shown up to this many
/// characters and lines.
inline constexpr std::size_t kShownTextCharacters = 200;
inline constexpr int kShownTextLines = 10;
inline constexpr const char* kCutMark = "…";

/// `text` cut after `characters` characters or before its line `lines` + 1,
/// whichever comes first, followed by `kCutMark`; unchanged when shorter.
/// Characters are code points; a byte that is not part of a well-formed
/// UTF-8 sequence counts as one character, as a view shows it.
std::string cutForShowing(std::string_view text, std::size_t characters, int lines);
QString cutForShowing(const QString& text, std::size_t characters, int lines);

/// A short text as a view shows it.
std::string shownText(std::string_view text);
QString shownText(const QString& text);

}  // namespace app::common
