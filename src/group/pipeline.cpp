#include "group/pipeline.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/compile.h>

#include "base/lists.hpp"
#include "core/log.hpp"
#include "group/engine.hpp"
#include "base/strings.hpp"
#include "core/brand.hpp"
#include "core/keyword_match.hpp"
#include "group/menus.hpp"
#include "group/usage.hpp"
#include "group/word_commands.hpp"

namespace orvinex::group {

using core::logErr;
using core::logLine;

namespace {

// The module menus the router answers itself (the others belong to their handlers).
constexpr std::string_view kRouterMenus[] = {"词汇检测", "发言统计", "权限配置", "黑白名单", "提示系统", "变量列表",
                                             "撤回系统", "回复模式", "基础指令", "邀请统计", "定时系统", "入群验证",
                                             "名片系统", "召唤系统", "问答系统", "针对系统", "主人专享", "整点报时",
                                             "点歌系统", "入群审核", "官机接入", "防炸群", "操作记录"};
}  // namespace

Pipeline::Pipeline(Engine& eng) : eng_(eng) {}

std::string commandText(const Message& segments) {
    std::string out;
    for (const auto& seg : segments) {
        if (seg.type == "text") out += seg.data.get("text");
        else if (seg.type == "at") out += "@" + seg.data.get("qq");
    }
    return out;
}

std::string describeMessage(const Message& segments) {
    std::string out;
    for (const auto& seg : segments) {
        const std::string& t = seg.type;
        if (t == "text") out += seg.data.get("text");
        else if (t == "at") out += "[@" + seg.data.get("qq") + "]";
        else if (t == "image") out += "[图片]";
        else if (t == "reply") out += "[引用]";
        else if (t == "video") out += "[视频]";
        else if (t == "record") out += "[语音]";
        else if (t == "face") out += "[表情]";
        else if (t == "json") out += "[卡片]";
        else if (t == "forward") out += "[合并转发]";
        else out += "[" + t + "]";
    }
    return trim(out);
}

std::optional<int64_t> parseAt(std::string_view text) {
    std::string_view t = trimView(text);
    if (!startsWith(t, "@")) return std::nullopt;
    auto v = parseInt64(trimView(t.substr(1)));
    if (!v || *v <= 0) return std::nullopt;
    return v;
}

std::optional<int64_t> parseTarget(std::string_view text) {
    std::string_view t = trimView(text);
    if (startsWith(t, "@")) return parseAt(t);
    auto v = parseInt64(t);
    if (!v || *v <= 0) return std::nullopt;
    return v;
}

std::string_view applyPersona(std::string_view text, std::string_view name, std::string& buf) {
    if (name == core::kBuiltinBotName) return text;
    if (startsWith(text, name)) {
        buf.assign(core::kBuiltinBotName);
        buf.append(text.substr(name.size()));
        return buf;
    }
    if (startsWith(text, core::kBuiltinBotName)) return buf.assign(1, '\0');
    return text;
}

namespace {
// Replies after a save; a failed save adds the note that the change may not survive.
void replySaved(Engine& eng, const Event& e, const Result<GroupCfgPtr>& saved, const std::string& text) {
    if (!saved) {
        logErr("[配置]", "保存失败: {}", saved.error());
        eng.reply(e, text + "\n（注意：配置保存失败，重启后可能丢失）");
        return;
    }
    eng.reply(e, text);
}
}  // namespace

void saveCfg(Engine& eng, const Event& e, const std::function<void(GroupCfg&)>& change, const std::string& text) {
    replySaved(eng, e, eng.groups().commit(e.group_id, change), text);
}

void saveCfgIf(Engine& eng, const Event& e, const std::function<void(GroupCfg&)>& change,
               const std::function<bool()>& changed, const std::function<std::string()>& text,
               const std::function<void()>& unchanged) {
    auto saved = eng.groups().commit(e.group_id, change);
    if (!changed()) return unchanged();
    replySaved(eng, e, saved, text());
}

void Pipeline::onGroupMessage(const Event& e) {
    onebot::Bot& link = eng_.link();
    const PipelineSteps& steps = eng_.registry().steps;
    const int64_t self = link.link().selfID();
    if (self != 0 && self == e.user_id) return;
    if (steps.isOwnEcho && steps.isOwnEcho(e)) return;
    link.stats().countIn();

    // A message given only as raw text is read as one text segment.
    Message fromRaw;
    if (e.message.empty() && !e.raw_message.empty()) fromRaw.push_back(onebot::textSeg(e.raw_message));
    const Message& segments = fromRaw.empty() ? e.message : fromRaw;

    // Most messages are one text segment: their text is read in place, not copied.
    const std::string* onlyText =
        segments.size() == 1 && segments.front().type == "text" ? &segments.front().data.get("text") : nullptr;

    std::string described;
    std::string_view desc = onlyText ? trimView(*onlyText) : std::string_view(described = describeMessage(segments));
    if (!desc.empty()) {
        // Each character takes at least one byte: a short text needs no counting.
        if (desc.size() > 60 && countCodePoints(desc) > 60) desc = described = firstCodePoints(desc, 60) + "…";
        const std::string& who = e.sender.card.empty() ? e.sender.nickname : e.sender.card;
        // The busiest line of all: its format is compiled in, not read for every message.
        fmt::memory_buffer message;
        fmt::format_to(std::back_inserter(message), FMT_COMPILE("群 {} | {}({})：{}"), e.group_id, who, e.user_id, desc);
        core::addMainLine(core::kInfo, "[群消息]", std::string_view(message.data(), message.size()));
    }

    std::string joined, persona;
    const std::string_view T = trimView(onlyText ? std::string_view(*onlyText) : std::string_view(joined = commandText(segments)));
    auto cfg = eng_.config().get();
    const std::string_view P = applyPersona(T, core::botName(*cfg), persona);
    const bool master = cfg->isMaster(e.user_id);

    GroupCfgPtr gc = eng_.groups().find(e.group_id);
    if (!gc || !gc->script_on) {
        if (master && P == "开雾橙") {
            saveCfg(eng_, e, [](GroupCfg& g) { g.script_on = true; }, "雾橙来啦！发送「雾橙菜单」查看功能吧～");
            logLine("[指令]", "群 {} 主人 {} 开启雾橙", e.group_id, e.user_id);
        }
        return;
    }

    if (!listed(cfg->global_white, e.user_id) &&
        (listed(cfg->global_black, e.user_id) || listed(gc->blacklist, e.user_id))) {
        if (steps.handleBlacklisted) steps.handleBlacklisted(e, gc);
        return;
    }
    if (steps.verifyPending && steps.verifyPending(e, gc, P)) return;
    if (steps.checkTarget && steps.checkTarget(e, gc)) return;
    if (gc->stats_on && steps.countSpeech)
        steps.countSpeech(e, e.sender.card.empty() ? e.sender.nickname : e.sender.card);
    if (steps.bufferPush) steps.bufferPush(e);
    if (steps.checkRecall && steps.checkRecall(e, gc, segments)) return;
    if (steps.cardOnMessage) steps.cardOnMessage(e, gc);

    const bool privileged = master || e.sender.role == "owner" || e.sender.role == "admin" ||
                            listed(gc->extra_perms, e.user_id);
    if (gc->menu_perm_on && !privileged && isMenuWord(P)) return;

    if (P == "雾橙菜单" || P == "菜单" || P == "帮助") {
        eng_.reply(e, mainMenu());
        return;
    }
    for (auto word : kRouterMenus)
        if (P == word) {
            eng_.reply(e, *moduleMenu(word));
            return;
        }
    if (P == "签到系统") {
        eng_.reply(e, steps.checkinMenuFor ? steps.checkinMenuFor(e, gc) : *moduleMenu("签到系统"));
        return;
    }
    if (P == "雾橙时长") {
        if (steps.handleUptime) steps.handleUptime(e);
        return;
    }

    const CommandContext command{e, gc, P, eng_};
    for (const Handler* handler : eng_.registry().routes())
        if ((*handler)(command)) return;

    if (master && handleWordCmd(eng_, e, P)) return;
    // The owner or an admin who gives a word command learns why nothing happens.
    if (!master && (e.sender.role == "owner" || e.sender.role == "admin") && isWordCommand(P)) {
        eng_.reply(e, std::string(kWordCommandRefusal));
        return;
    }
    if (steps.qaReply && steps.qaReply(e, gc, P)) return;
    // A command word whose argument did not parse: the owner, an admin or a master meant it.
    if (master || e.sender.role == "owner" || e.sender.role == "admin")
        if (auto usage = usageFor(P)) {
            eng_.reply(e, *usage);
            return;
        }
    if (!gc->detect_on) return;
    if (listed(gc->whitelist, e.user_id) || listed(cfg->global_white, e.user_id)) return;
    detectWords(e, gc, T);
}

void Pipeline::detectWords(const Event& e, const GroupCfgPtr& gc, std::string_view text) {
    const core::WordMatcher& matcher = gc->wordMatcher();
    thread_local std::u32string folded;
    core::WordHit hit = matcher.match(text, folded);
    if (!hit.word.empty()) {
        window_.forget(e.group_id, e.user_id);
        executePunish(eng_, e, gc, hit.kind, hit.word);
        return;
    }
    if (!matcher.folds()) return;
    // The sender's last messages together: a word split over them hits once, and every
    // message holding part of it is recalled.
    const platform::TimePoint now = eng_.clock().now();
    const auto& earlier = window_.earlier(e.group_id, e.user_id, now);
    if (!earlier.empty() && !folded.empty()) {
        std::vector<std::u32string_view> parts;
        for (const auto& p : earlier) parts.push_back(p.folded);
        core::SpreadHit spread = matcher.matchSpread(parts, folded);
        if (!spread.word.empty()) {
            std::vector<int64_t> mids;
            for (std::size_t i = spread.firstPart; i < earlier.size(); ++i) mids.push_back(earlier[i].messageId);
            mids.push_back(e.message_id);
            window_.forget(e.group_id, e.user_id);
            executePunish(eng_, e, gc, spread.kind, spread.word, mids);
            return;
        }
    }
    window_.add(e.group_id, e.user_id, e.message_id, now, folded);
    if (folded.capacity() > (std::size_t{1} << 16)) std::u32string().swap(folded);
}

}  // namespace orvinex::group
