#include "group/setting_cmd.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "group/durations.hpp"
#include "group/rights.hpp"
#include "group/save_cfg.hpp"

namespace orvinex::group {

namespace {

// An optional sign and ASCII digits; too many digits read as the largest number of that sign.
std::optional<int64_t> readWhole(std::string_view s) {
    const bool negative = !s.empty() && s.front() == '-';
    std::string_view digits = (!s.empty() && (s.front() == '-' || s.front() == '+')) ? s.substr(1) : s;
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    if (auto v = parseInt64(s)) return v;
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

}  // namespace

std::string_view chatWord(int64_t GroupCfg::*member) {
    const core::Setting& s = core::settingOf(member);
    return s.chat ? std::string_view(s.chat->word) : std::string_view();
}

std::string_view chatWord(std::string GroupCfg::*member) {
    const core::Setting& s = core::settingOf(member);
    return s.chat ? std::string_view(s.chat->word) : std::string_view();
}

std::optional<int64_t> readNumber(const core::Setting& s, std::string_view arg) {
    arg = trimView(arg);
    const core::NumberForm form = s.chat ? s.chat->form : core::NumberForm::Whole;
    if (form == core::NumberForm::Whole) return readWhole(arg);
    if (arg == "0") return 0;
    return form == core::NumberForm::Seconds ? parseMuteDuration(arg) : parseMuteDurMin(arg);
}

std::string numberReply(const core::Setting& s, int64_t value) {
    if (!s.chat) return {};
    if (value == 0 && !s.chat->zeroReply.empty()) return std::string(s.chat->zeroReply);
    const bool seconds = s.chat->form != core::NumberForm::Whole;
    const std::string asDuration = seconds ? fmtDur(std::chrono::seconds(value)) : std::to_string(value);
    try {
        return fmt::format(fmt::runtime(s.chat->reply), value, asDuration);
    } catch (const fmt::format_error&) {
        return std::string(s.chat->reply);
    }
}

void setNumber(Engine& eng, const Event& e, int64_t GroupCfg::*member, std::string_view arg,
               const std::function<std::string(int64_t)>& reply) {
    const core::Setting& s = core::settingOf(member);
    auto n = readNumber(s, arg);
    if (!n) {
        eng.reply(e, s.chat ? s.render(s.chat->usage) : std::string());
        return;
    }
    auto value = s.number(*n);
    if (!value) {
        eng.reply(e, value.error().message());
        return;
    }
    saveCfg(eng, e, [member, v = *value](GroupCfg& g) { g.*member = v; }, reply ? reply(*value) : numberReply(s, *value));
}

}  // namespace orvinex::group
