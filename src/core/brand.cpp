#include "core/brand.hpp"

#include <atomic>
#include <memory>

#include "base/strings.hpp"

namespace orvinex::core {

namespace {
// Replaced as whole values and read without locks.
std::atomic<std::shared_ptr<const std::string>> gBrand;
std::atomic<std::shared_ptr<const std::string>> gBotName;

std::string current(const std::atomic<std::shared_ptr<const std::string>>& word, std::string_view builtin) {
    auto v = word.load();
    return v ? *v : std::string(builtin);
}
}  // namespace

void syncBrand(std::string_view brand, std::string_view name) {
    std::string b = trim(brand).empty() ? std::string(kBuiltinBrand) : std::string(brand);
    std::string n = trim(name).empty() ? std::string(kBuiltinBotName) : std::string(name);
    gBrand.store(std::make_shared<const std::string>(std::move(b)));
    gBotName.store(std::make_shared<const std::string>(std::move(n)));
}

std::string brandWord() { return current(gBrand, kBuiltinBrand); }
std::string botName() { return current(gBotName, kBuiltinBotName); }

bool brandIsBuiltin() { return brandWord() == kBuiltinBrand && botName() == kBuiltinBotName; }

std::string brandText(std::string_view text) {
    std::string out(text);
    std::string name = botName();
    if (name != kBuiltinBotName) out = replaceAll(out, kBuiltinBotName, name);
    std::string brand = brandWord();
    if (brand != kBuiltinBrand) out = replaceAll(out, kBuiltinBrand, brand);
    return out;
}

}  // namespace orvinex::core
