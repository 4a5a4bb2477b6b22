#include "moderation/sound_words.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/lists.hpp"
#include "base/strings.hpp"
#include "core/keyword_match.hpp"
#include "core/log.hpp"
#include "core/text_fold.hpp"
#include "group/command_context.hpp"
#include "group/pipeline.hpp"
#include "group/rights.hpp"
#include "group/switches.hpp"
#include "group/word_commands.hpp"

namespace orvinex::moderation {

using core::GroupCfg;

namespace {
constexpr std::string_view kTag = "[拼音匹配]";

const group::SwitchCmd& soundSwitch() {
    static const group::SwitchCmd cmd = [] {
        auto s = group::plainSwitch("拼音匹配", &GroupCfg::pinyin_on, group::SwitchRights::Owner);
        s.turnedOnFor = [](const GroupCfg& g) {
            std::string out = "已开启拼音匹配\n读音与词库中三个字以上的模糊词或拼音词相同、且至少有一个字相同的内容将被处理";
            if (!g.detect_on) out += "\n（词汇检测未开启，请先发送：开词汇检测）";
            return out;
        };
        return s;
    }();
    return cmd;
}
}  // namespace

void SoundWords::wire(group::Registry& reg) {
    reg.stage(group::Stage::SoundWords, name(), [this](const group::GroupMessage& m) { return detect(m); });
    reg.route(group::Route::Sound, name(), [this](const group::CommandContext& c) { return handleCmd(c); });
}

std::shared_ptr<const core::SoundMatcher> SoundWords::matcherOf(const core::GroupCfgPtr& gc) {
    std::lock_guard lock(mu_);
    if (auto it = matchers_.find(gc.get()); it != matchers_.end() && !it->second.first.expired())
        return it->second.second;
    std::erase_if(matchers_, [](const auto& e) { return e.second.first.expired(); });
    std::string why;
    auto m = core::sharedSoundMatcher(gc->fuzzy, gc->pinyin_words, &why);
    if (!m) {
        if (!unavailableLogged_) core::logErr(kTag, "读音表不可用，拼音匹配不生效: {}", why);
        unavailableLogged_ = true;
        return nullptr;
    }
    matchers_[gc.get()] = {gc, m};
    return m;
}

bool SoundWords::detect(const group::GroupMessage& m) {
    const auto& gc = m.group;
    if (!gc->detect_on || !gc->pinyin_on) return false;
    if (listed(gc->whitelist, m.userId()) || listed(m.config.global_white, m.userId())) return false;
    if (gc->fuzzy.empty() && gc->pinyin_words.empty()) return false;
    auto matcher = matcherOf(gc);
    if (!matcher || matcher->size() == 0) return false;
    thread_local std::u32string folded;
    core::foldTextInto(m.plain, folded);
    auto hit = matcher->match(folded);
    if (hit.word.empty()) return false;
    group::executePunish(eng_, m.event, gc, hit.soundWord ? "拼音词" : "模糊词（读音）", hit.word, {},
                         core::maskWord(hit.word) + "（按读音匹配）");
    return true;
}

// ---- commands ----

bool SoundWords::handleCmd(const group::CommandContext& c) {
    static constexpr group::CommandRoute<SoundWords> kRoutes[] = {
        {"加拼音词", group::Match::Prefix,
         [](SoundWords& self, const group::CommandContext& c, std::string_view rest) {
             self.addWord(c, rest);
             return true;
         }},
        {"删拼音词", group::Match::Prefix,
         [](SoundWords& self, const group::CommandContext& c, std::string_view rest) {
             self.removeWord(c, rest);
             return true;
         }},
        {"查拼音词", group::Match::Whole,
         [](SoundWords& self, const group::CommandContext& c, std::string_view) {
             self.listWords(c);
             return true;
         }},
    };
    if (group::handleSwitch(c.actions, c.event, c.group, c.text, {&soundSwitch(), 1})) return true;
    return group::runRoutes(kRoutes, *this, c);
}

void SoundWords::addWord(const group::CommandContext& c, std::string_view rest) {
    if (!group::requireOwner(c.actions, c.event)) return;
    const std::string word = trim(rest);
    if (core::foldText(word).size() < 2) return c.reply("用法：加拼音词微信（至少两个字，按读音匹配）");
    if (std::find(c.group->pinyin_words.begin(), c.group->pinyin_words.end(), word) != c.group->pinyin_words.end())
        return c.reply(fmt::format("拼音词「{}」已存在", word));
    std::string reply = fmt::format("已添加拼音词：{}\n读音相同且至少有一个字相同的内容将被处理", word);
    if (!c.group->pinyin_on) reply += "\n发送「开拼音匹配」后生效";
    group::saveCfg(c.actions, c.event, [word](GroupCfg& g) { g.pinyin_words.push_back(word); }, reply);
}

void SoundWords::removeWord(const group::CommandContext& c, std::string_view rest) {
    if (!group::requireOwner(c.actions, c.event)) return;
    const std::string word = trim(rest);
    const auto& list = c.group->pinyin_words;
    if (std::find(list.begin(), list.end(), word) == list.end())
        return c.reply(fmt::format("拼音词「{}」不存在", word));
    group::saveCfg(c.actions, c.event, [word](GroupCfg& g) { std::erase(g.pinyin_words, word); },
                   fmt::format("已删除拼音词：{}", word));
}

void SoundWords::listWords(const group::CommandContext& c) {
    if (!group::requireOwner(c.actions, c.event)) return;
    const auto& list = c.group->pinyin_words;
    std::string out = fmt::format("拼音匹配：{}\n三个字以上的模糊词自动按读音匹配", c.group->pinyin_on ? "已开启" : "未开启");
    if (list.empty()) return c.reply(out + "\n尚未添加拼音词（加拼音词xx）");
    out += fmt::format("\n拼音词（共{}个）：", list.size());
    for (std::size_t i = 0; i < list.size() && i < 50; ++i) out += "\n" + list[i];
    if (list.size() > 50) out += fmt::format("\n……及另外{}个", list.size() - 50);
    c.reply(out);
}

}  // namespace orvinex::moderation
