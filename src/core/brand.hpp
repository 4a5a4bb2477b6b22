#pragma once
// The persona word ("雾橙") and the brand word ("Lumeris") that the bot's texts are
// written with, replaced at sending time by the configured ones. The configured words are
// read from the configuration snapshot the caller holds (core::SharedConfig::get()).

#include <string>
#include <string_view>

namespace orvinex::core {

struct Config;

inline constexpr std::string_view kBuiltinBotName = "雾橙";
inline constexpr std::string_view kBuiltinBrand = "Lumeris";

// The configured words; a value blank after trimming counts as the built-in word.
std::string brandWord(const Config& cfg);
std::string botName(const Config& cfg);
// Replaces the built-in persona word, then the built-in brand word, by the configured ones.
std::string brandText(const Config& cfg, std::string_view text);
// Whether both words are at their built-in values (then texts go out unchanged).
bool brandIsBuiltin(const Config& cfg);

}  // namespace orvinex::core
