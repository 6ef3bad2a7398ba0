#pragma once
// The one repair of text that is not UTF-8, for names and texts that enter
// from outside.

#include <string>
#include <string_view>

namespace zentra::common::strings {

/// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates,
/// nothing above U+10FFFF).
bool IsValidUTF8(std::string_view s);
/// `s` with each ill-formed part replaced by U+FFFD, one for every maximal
/// ill-formed subsequence (a lone byte, or the start of a sequence cut
/// short). Names and texts from outside (documents, share links, inbound
/// requests, peers) pass through it once where they enter, so that what is
/// shown, chosen, matched and written as JSON is the same text.
std::string ValidUTF8(std::string s);
/// `ValidUTF8` in place; a well-formed text is only read.
void MakeValidUTF8(std::string& s);

}  // namespace zentra::common::strings
