#include "core/brand.hpp"

#include "base/strings.hpp"
#include "core/config.hpp"

namespace orvinex::core {

namespace {
std::string wordOr(const std::string& word, std::string_view builtin) {
    return trim(word).empty() ? std::string(builtin) : word;
}
}  // namespace

std::string brandWord(const Config& cfg) { return wordOr(cfg.brand, kBuiltinBrand); }
std::string botName(const Config& cfg) { return wordOr(cfg.bot_name, kBuiltinBotName); }

bool brandIsBuiltin(const Config& cfg) { return brandWord(cfg) == kBuiltinBrand && botName(cfg) == kBuiltinBotName; }

std::string brandText(const Config& cfg, std::string_view text) {
    std::string out(text);
    std::string name = botName(cfg);
    if (name != kBuiltinBotName) out = replaceAll(out, kBuiltinBotName, name);
    std::string brand = brandWord(cfg);
    if (brand != kBuiltinBrand) out = replaceAll(out, kBuiltinBrand, brand);
    return out;
}

}  // namespace orvinex::core
