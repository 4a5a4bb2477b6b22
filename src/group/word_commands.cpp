#include "group/word_commands.hpp"

#include <algorithm>
#include <mutex>

#include "base/strings.hpp"
#include "core/log.hpp"
#include "group/punish.hpp"
#include "group/save_cfg.hpp"
#include "group/sentence.hpp"
#include "group/setting_cmd.hpp"
#include "group/switches.hpp"
#include "platform/files.hpp"

namespace orvinex::group {

using namespace std::chrono_literals;
using core::logErr;
using core::logLine;
using core::settingOf;

namespace {

std::mutex folderMu;
std::vector<std::filesystem::path> wordsFolders{platform::exeDir()};

bool inEither(const GroupCfg& g, const std::string& w) {
    return std::find(g.fuzzy.begin(), g.fuzzy.end(), w) != g.fuzzy.end() ||
           std::find(g.precise.begin(), g.precise.end(), w) != g.precise.end();
}

// The words of a list query: at most kWordsShown, then the count of the others (the whole
// list would flood the group and show it to the spammers it is meant against).
constexpr std::size_t kWordsShown = 50;
std::string joinWords(const std::vector<std::string>& words) {
    if (words.empty()) return "无";
    std::string out;
    for (std::size_t i = 0; i < words.size() && i < kWordsShown; ++i) {
        if (i) out += "、";
        out += words[i];
    }
    if (words.size() > kWordsShown) out += fmt::format("……另有 {} 个未列出", words.size() - kWordsShown);
    return out;
}

const SwitchCmd kSwitches[] = {
    {"开词汇检测", "关词汇检测", &GroupCfg::detect_on, SwitchRights::Caller, "词汇检测当前已开启", "词汇检测当前已关闭",
     "已开启词汇检测", "已关闭词汇检测"},
    {"开检测提示", "关检测提示", &GroupCfg::notice_on, SwitchRights::Caller, "检测提示当前已开启", "检测提示当前已关闭",
     "已开启检测提示", "已关闭检测提示"},
    {"开词汇处罚", "关词汇处罚", &GroupCfg::punish_on, SwitchRights::Caller, "词汇处罚当前已开启", "词汇处罚当前已关闭",
     "", "已关闭词汇处罚（触发词汇时默认仅撤回）",
     [](const GroupCfg& g) { return "已开启词汇处罚（当前模式：" + g.modeText() + "）"; }},
};

bool addWords(Engine& eng, const Event& e, std::string_view arg, bool fuzzy) {
    const std::string kind = fuzzy ? "模糊词" : "精准词";
    auto words = splitWords(arg);
    if (words.empty()) {
        eng.reply(e, "用法：加" + kind + "词语（多个词用“、”隔开可批量添加）");
        return true;
    }
    // Decided inside the store's update, so a concurrent edit of the lists is never lost.
    std::vector<std::string> added;
    int skipped = 0;
    auto change = [&](GroupCfg& g) {
        added.clear();
        skipped = 0;
        for (auto& w : words) {
            if (inEither(g, w)) {
                ++skipped;
                continue;
            }
            (fuzzy ? g.fuzzy : g.precise).push_back(w);
            added.push_back(w);
        }
    };
    auto text = [&] {
        std::string t = "已添加" + kind + "：" + joinWords(added);
        if (skipped > 0) t += fmt::format("（跳过重复 {} 个）", skipped);
        return t;
    };
    saveCfgIf(eng, e, change, [&] { return !added.empty(); }, text, [&] {
        eng.reply(e, "没有新增" + kind + "（全部已存在）");
    });
    return true;
}

bool removeWord(Engine& eng, const Event& e, std::string_view arg, bool fuzzy) {
    const std::string kind = fuzzy ? "模糊词" : "精准词";
    const std::string other = fuzzy ? "精准词" : "模糊词";
    const std::string word = trim(arg);
    if (word.empty()) {
        eng.reply(e, "用法：删" + kind + "词语");
        return true;
    }
    GroupCfgPtr g = eng.groups().get(e.group_id);
    const auto& mine = fuzzy ? g->fuzzy : g->precise;
    const auto& theirs = fuzzy ? g->precise : g->fuzzy;
    if (std::find(mine.begin(), mine.end(), word) != mine.end()) {
        saveCfg(eng, e,
                [&](GroupCfg& c) {
                    auto& list = fuzzy ? c.fuzzy : c.precise;
                    auto it = std::find(list.begin(), list.end(), word);
                    if (it != list.end()) list.erase(it);
                },
                "已删除" + kind + "：" + word);
    } else if (std::find(theirs.begin(), theirs.end(), word) != theirs.end()) {
        eng.reply(e, "「" + word + "」是" + other + "，请发送：删" + other + word);
    } else {
        eng.reply(e, kind + "不存在：" + word);
    }
    return true;
}

}  // namespace


std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::string> out;
    for (auto& piece : splitAny(text, {"、"})) {
        std::string w = trim(piece);
        if (!w.empty()) out.push_back(std::move(w));
    }
    return out;
}

void setDefaultWordsFolders(std::vector<std::filesystem::path> folders) {
    std::lock_guard lock(folderMu);
    wordsFolders = std::move(folders);
}

Result<DefaultWords> loadDefaultFile(GroupCfg& cfg, const std::vector<std::filesystem::path>& folders) {
    static constexpr std::string_view kFiles[] = {"违禁词.txt", "违禁词..txt"};
    std::optional<std::string> content;
    for (const auto& folder : folders) {
        for (auto name : kFiles) {
            if (auto r = platform::readFile(folder / std::string(name))) {
                content = std::move(*r);
                break;
            }
        }
        if (content) break;
    }
    if (!content) return fail("未找到默认词汇文件 {} 或 {}", kFiles[0], kFiles[1]);
    DefaultWords result;
    for (auto& line : splitAny(*content, {"\n"})) {
        std::string_view l = line;
        if (l.starts_with("\xEF\xBB\xBF")) l.remove_prefix(3);
        std::string w = validUtf8(trimView(l));
        if (w.empty()) continue;
        if (inEither(cfg, w)) {
            ++result.skipped;
            continue;
        }
        cfg.fuzzy.push_back(w);
        result.added.push_back(std::move(w));
    }
    return result;
}

std::string wordsListText(const GroupCfg& g) {
    std::string out = fmt::format("词汇列表\n模糊词（{} 个）：{}\n精准词（{} 个）：{}", g.fuzzy.size(),
                                  joinWords(g.fuzzy), g.precise.size(), joinWords(g.precise));
    if (g.fuzzy.size() > kWordsShown || g.precise.size() > kWordsShown)
        out += "\n完整词表请在窗口或远程面板的「群组」页查看";
    return out;
}

std::string configText(const GroupCfg& g) {
    auto onOff = [](bool b) { return b ? "开" : "关"; };
    return fmt::format(
        "词汇配置\n检测开关：{}\n检测提示：{}\n词汇处罚：{}\n处罚模式：{}\n禁言时长：{} 秒\n自身撤回：{}\n模糊词：{} 个\n"
        "精准词：{} 个\n说明：添加词汇支持用“、”隔开批量添加",
        onOff(g.detect_on), onOff(g.notice_on), onOff(g.punish_on), g.modeText(), g.mute_seconds, g.selfRecallText(),
        g.fuzzy.size(), g.precise.size());
}

namespace {

// "关雾橙".
bool switchOff(const CommandContext& c, std::string_view) {
    Engine& eng = c.actions;
    const Event& e = c.event;
    if (eng.registry().services.dropVerifications) eng.registry().services.dropVerifications(e.group_id);
    saveCfg(eng, e, [](GroupCfg& g) { g.script_on = false; },
            "雾橙已关闭（不再响应任何指令与检测）\n群内发送「开雾橙」可重新开启");
    logLine("[指令]", "群 {} 主人 {} 关闭雾橙", e.group_id, e.user_id);
    return true;
}

// "一键清空".
bool clearWords(const CommandContext& c, std::string_view) {
    GroupCfgPtr g = c.actions.groups().get(c.groupId());
    saveCfg(c.actions, c.event, [](GroupCfg& cfg) { cfg.clearAll(); },
            fmt::format("已清空全部词汇（模糊词 {} 个、精准词 {} 个）", g->fuzzy.size(), g->precise.size()));
    return true;
}

// "加载默认词汇".
bool loadDefaults(const CommandContext& c, std::string_view) {
    Engine& eng = c.actions;
    std::vector<std::filesystem::path> folders;
    {
        std::lock_guard lock(folderMu);
        folders = wordsFolders;
    }
    Result<DefaultWords> loaded = fail("未加载");
    auto change = [&](GroupCfg& g) { loaded = loadDefaultFile(g, folders); };
    auto text = [&] {
        std::string reply = fmt::format("已加载默认词汇 {} 个（统一为模糊词）", loaded->added.size());
        if (loaded->skipped > 0) reply += fmt::format("，跳过重复 {} 个", loaded->skipped);
        return reply;
    };
    saveCfgIf(eng, c.event, change, [&] { return loaded.has_value(); }, text,
              [&] { c.reply("加载默认词汇失败：" + loaded.error().message()); });
    return true;
}

// "设置词汇处罚撤回禁言".
bool muteMode(const CommandContext& c, std::string_view) {
    GroupCfgPtr g = c.actions.groups().get(c.groupId());
    saveCfg(c.actions, c.event, [](GroupCfg& cfg) { cfg.mode = "mute"; },
            fmt::format("处罚模式已设置为：撤回+禁言（时长 {} 秒，可用 设置处罚禁言x 修改）", g->mute_seconds));
    return true;
}

// "自身撤回N" (the key's declared word).
bool setSelfRecall(const CommandContext& c, std::string_view arg) {
    setNumber(c.actions, c.event, &GroupCfg::self_recall_seconds, arg);
    return true;
}

// "设置处罚禁言时长" (the key's declared word).
bool setPunishMute(const CommandContext& c, std::string_view arg) {
    Engine& eng = c.actions;
    const Event& e = c.event;
    setNumber(eng, e, &GroupCfg::mute_seconds, arg, [&](int64_t secs) {
        std::string reply = numberReply(settingOf(&GroupCfg::mute_seconds), secs);
        GroupCfgPtr g = eng.groups().get(e.group_id);
        if (g->mode != "mute") reply += "（当前处罚模式为" + g->modeText() + "，如需启用禁言请发送：设置词汇处罚撤回禁言）";
        return reply;
    });
    return true;
}

// The commands in the order they are recognised; the first whose word matches decides. The
// switches (kSwitches) come between the two tables.
constexpr CommandRoute<> kRoutes[] = {
    {"关雾橙", Match::Whole, switchOff},
    {"开雾橙", Match::Whole, [](const CommandContext& c, std::string_view) {
         c.reply("本群雾橙当前已开启");
         return true;
     }},
    {"一键清空", Match::Whole, clearWords},
    {"查所有词", Match::Whole, [](const CommandContext& c, std::string_view) {
         c.reply(wordsListText(*c.actions.groups().get(c.groupId())));
         return true;
     }},
};
constexpr CommandRoute<> kAfterSwitches[] = {
    {"加载默认词汇", Match::Whole, loadDefaults},
    {"查看词汇配置", Match::Whole, [](const CommandContext& c, std::string_view) {
         c.reply(configText(*c.actions.groups().get(c.groupId())));
         return true;
     }},
    {"设置词汇处罚仅撤回", Match::Whole, [](const CommandContext& c, std::string_view) {
         saveCfg(c.actions, c.event, [](GroupCfg& g) { g.mode = "recall"; }, "处罚模式已设置为：仅撤回");
         return true;
     }},
    {"设置词汇处罚撤回禁言", Match::Whole, muteMode},
    {"设置词汇处罚撤回踢出", Match::Whole, [](const CommandContext& c, std::string_view) {
         saveCfg(c.actions, c.event, [](GroupCfg& g) { g.mode = "kick"; }, "处罚模式已设置为：撤回+踢出");
         return true;
     }},
    {"加模糊词", Match::Prefix, [](const CommandContext& c, std::string_view a) { return addWords(c.actions, c.event, a, true); }},
    {"加精准词", Match::Prefix, [](const CommandContext& c, std::string_view a) { return addWords(c.actions, c.event, a, false); }},
    {"删模糊词", Match::Prefix, [](const CommandContext& c, std::string_view a) { return removeWord(c.actions, c.event, a, true); }},
    {"删精准词", Match::Prefix, [](const CommandContext& c, std::string_view a) { return removeWord(c.actions, c.event, a, false); }},
};

}  // namespace

bool handleWordCmd(const CommandContext& command) {
    const std::string text = trim(command.text);
    const CommandContext c{command.event, command.group, text, command.actions};
    // The setters of one number each, by the words their keys declare.
    static const CommandRoute<> kSetters[] = {
        {chatWord(&GroupCfg::self_recall_seconds), Match::Prefix, setSelfRecall},
        {chatWord(&GroupCfg::mute_seconds), Match::Prefix, setPunishMute},
    };
    return runRoutes(kRoutes, c) || handleSwitch(c.actions, c.event, nullptr, text, kSwitches) ||
           runRoutes(kAfterSwitches, c) || runRoutes(kSetters, c);
}

bool isWordCommand(std::string_view raw) {
    const std::string text = trim(raw);
    std::string_view arg;
    for (const auto& r : kAfterSwitches)
        if (routeMatches(r.word, r.match, text, arg)) return true;
    for (const auto& s : kSwitches)
        if (text == s.on || text == s.off) return true;
    return text == "一键清空" || text == "查所有词" || startsWith(text, chatWord(&GroupCfg::mute_seconds));
}

void executePunish(Engine& eng, const Event& e, const GroupCfgPtr& gc, std::string_view kind,
                   const std::string& word, const std::vector<int64_t>& spreadOver,
                   const std::optional<std::string>& shown) {
    eng.link().stats().countDetected();
    if (spreadOver.size() > 1)
        logLine("[检测]", "群 {} 用户 {} 命中{}{}（跨 {} 条消息）", e.group_id, e.user_id, kind, "「" + word + "」",
                spreadOver.size());
    else
        logLine("[检测]", "群 {} 用户 {} 命中{}{}", e.group_id, e.user_id, kind, "「" + word + "」");
    Penalty penalty = Penalty::None;
    if (gc->punish_on && gc->mode == "kick") penalty = Penalty::Kick;
    else if (gc->punish_on && gc->mode == "mute") penalty = Penalty::Mute;
    ActReason why{std::string(kind), word, 0};
    const std::string masked = shown ? *shown : core::maskWord(word);
    const std::string listed = fmt::format("{}「{}」", kind, masked);
    const Sentence s = sentence(eng, *gc, e.group_id, e.user_id, listed, why, penalty, gc->mute_seconds);
    // With the ladder the punishment is named by its rung.
    const std::string rung = gc->ladder_on && s.strikes > 0 ? s.ladderText() : std::string();
    PunishNotice notice;
    if (s.warning())
        notice = fixedNotice(warningNotice(e.user_id, listed, s));
    else if (gc->notice_on)
        notice = [user = e.user_id, kind = std::string(kind), masked, rung](const PunishOutcome& o) {
            PunishOutcome named = o;
            named.penaltyText = rung;
            return std::optional<Message>(Message{
                onebot::textSeg("词汇检测提示\n"), onebot::atSeg(user),
                onebot::textSeg(fmt::format("\n命中类型：{}\n命中词汇：{}\n处理方式：{}", kind, masked,
                                            keywordActionText(named)))});
        };
    static constexpr PunishTexts kTexts{"[撤回]", "失败", true, "[处罚]", "[提示]", "发送检测提示失败"};
    recallAndPunish(eng, e, s.penalty, s.muteSeconds, kTexts, why, std::move(notice), spreadOver,
                    gc->kick_blocks_rejoin);
}

}  // namespace orvinex::group
