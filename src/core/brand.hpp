#pragma once
// The persona word ("雾橙") and the brand word ("Lumeris") that the bot's texts are
// written with, replaced at sending time by the configured ones.

#include <string>
#include <string_view>

namespace orvinex::core {

inline constexpr std::string_view kBuiltinBotName = "雾橙";
inline constexpr std::string_view kBuiltinBrand = "Lumeris";

// Stores both words; a value blank after trimming counts as the built-in word.
void syncBrand(std::string_view brand, std::string_view botName);
// The configured words (the built-in ones until configured).
std::string brandWord();
std::string botName();
// Replaces the built-in persona word, then the built-in brand word, by the configured ones.
std::string brandText(std::string_view text);
// Whether both words are at their built-in values (then texts go out unchanged).
bool brandIsBuiltin();

}  // namespace orvinex::core
