#pragma once
// The comparison form of a text, in which the usual tricks against word lists disappear:
// compatibility forms become their plain characters (full-width "ＱＱ" is "qq", "①" is
// "1"), letter case is folded, traditional ideographs become simplified ones ("領紅" is
// "领红"), accents are dropped, and everything that is not a letter, a digit or an ideograph
// is removed (spaces, line breaks, zero-width and other invisible characters, punctuation,
// symbols, emoji). Each character folds on its own, so the form of a joined text is the
// joined forms of its parts.

#include <string>
#include <string_view>

namespace orvinex::core {

// The comparison form of the text (invalid UTF-8 bytes are removed like symbols).
std::u32string foldText(std::string_view text);
// The same into `out` (cleared first), reusing its room.
void foldTextInto(std::string_view text, std::u32string& out);
// The typed form of a text, in which words too short for the comparison form are matched:
// every character in its compatibility form, case folded and (ideographs) simplified, but
// nothing removed — spaces, symbols and punctuation stay ("ＶＸ", "ⓥⓧ" and "𝐯𝐱" are "vx",
// "☆ ☆" stays "☆ ☆").
std::u32string typedForm(std::string_view text);
void typedFormInto(std::string_view text, std::u32string& out);
// The comparison form into `folded` and, in the same pass, the typed form into `typed`.
void foldTextInto(std::string_view text, std::u32string& folded, std::u32string& typed);
// The comparison form of one character appended to `out`; nothing for a removed one.
void appendFolded(char32_t cp, std::u32string& out);

}  // namespace orvinex::core
