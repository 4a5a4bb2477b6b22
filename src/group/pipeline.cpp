#include "group/pipeline.hpp"

#include <iterator>

#include <fmt/compile.h>

#include "base/lists.hpp"
#include "base/strings.hpp"
#include "core/brand.hpp"
#include "core/keyword_match.hpp"
#include "core/log.hpp"
#include "group/command_context.hpp"
#include "group/engine.hpp"
#include "group/menus.hpp"
#include "group/usage.hpp"
#include "group/word_commands.hpp"

namespace orvinex::group {

using core::logLine;

Pipeline::Pipeline(Engine& eng) : eng_(eng) {}

void Pipeline::wire(Registry& reg) {
    reg.claim(reg.services.onMessage, name(), [this](const Event& e) { onGroupMessage(e); });
    reg.stage(Stage::OwnMessage, name(), [this](const GroupMessage& m) { return ownMessage(m); });
    reg.observe(Stage::Logged, name(), [this](const GroupMessage& m) { logMessage(m); });
    reg.stage(Stage::SwitchedOff, name(), [this](const GroupMessage& m) { return switchedOff(m); });
    reg.stage(Stage::Blacklisted, name(), [this](const GroupMessage& m) { return blacklisted(m); });
    reg.stage(Stage::NewcomerChecks, name(), [this](const GroupMessage& m) { return newcomerChecks(m); });
    reg.stage(Stage::MenuRights, name(), [this](const GroupMessage& m) { return menuRights(m); });
    reg.stage(Stage::Menus, name(), [this](const GroupMessage& m) { return menus(m); });
    reg.stage(Stage::Commands, name(), [this](const GroupMessage& m) { return commands(m); });
    reg.stage(Stage::WordCommands, name(), [this](const GroupMessage& m) { return wordCommands(m); });
    reg.stage(Stage::Usage, name(), [this](const GroupMessage& m) { return usage(m); });
    reg.stage(Stage::Keywords, name(), [this](const GroupMessage& m) { return keywords(m); });
}

void Pipeline::onGroupMessage(const Event& e) {
    // A message given only as raw text is read as one text segment.
    Message fromRaw;
    if (e.message.empty() && !e.raw_message.empty()) fromRaw.push_back(onebot::textSeg(e.raw_message));
    const Message& segments = fromRaw.empty() ? e.message : fromRaw;
    // Most messages are one text segment: their text is read in place, not copied.
    const std::string* onlyText =
        segments.size() == 1 && segments.front().type == "text" ? &segments.front().data.get("text") : nullptr;

    std::string joined, persona;
    const std::string_view plain = trimView(onlyText ? std::string_view(*onlyText) : std::string_view(joined = commandText(segments)));
    const auto cfg = eng_.config().get();
    const GroupCfgPtr gc = eng_.groups().find(e.group_id);
    const GroupMessage m{e, segments, onlyText, plain, applyPersona(plain, core::botName(*cfg), persona), *cfg, gc,
                         cfg->isMaster(e.user_id)};
    for (const StageFn* stage : eng_.registry().stages())
        if ((*stage)(m)) return;
}

bool Pipeline::ownMessage(const GroupMessage& m) {
    const int64_t self = eng_.link().link().selfID();
    return self != 0 && self == m.userId();
}

void Pipeline::logMessage(const GroupMessage& m) {
    eng_.link().stats().countIn();
    std::string described;
    std::string_view desc =
        m.onlyText ? trimView(*m.onlyText) : std::string_view(described = describeMessage(m.segments));
    if (desc.empty()) return;
    // Each character takes at least one byte: a short text needs no counting.
    if (desc.size() > 60 && countCodePoints(desc) > 60) desc = described = firstCodePoints(desc, 60) + "…";
    // The busiest line of all: its format is compiled in, not read for every message.
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), FMT_COMPILE("群 {} | {}({})：{}"), m.groupId(), m.senderName(), m.userId(),
                   desc);
    core::addMainLine(core::kInfo, "[群消息]", std::string_view(line.data(), line.size()));
}

bool Pipeline::switchedOff(const GroupMessage& m) {
    if (m.group && m.group->script_on) return false;
    if (m.master && m.text == "开雾橙") {
        saveCfg(eng_, m.event, [](GroupCfg& g) { g.script_on = true; }, "雾橙来啦！发送「雾橙菜单」查看功能吧～");
        logLine("[指令]", "群 {} 主人 {} 开启雾橙", m.groupId(), m.userId());
        eng_.learnSelfRole(m.groupId());
    }
    return true;
}

bool Pipeline::blacklisted(const GroupMessage& m) {
    const int64_t user = m.userId();
    if (listed(m.config.global_white, user)) return false;
    if (!listed(m.config.global_black, user) && !listed(m.group->blacklist, user)) return false;
    if (const auto& handle = eng_.registry().steps.handleBlacklisted) handle(m.event, m.group);
    return true;
}

bool Pipeline::newcomerChecks(const GroupMessage& m) {
    // A member under join verification is checked like anyone before the message is taken
    // as an answer: the recent-message buffer keeps it (so a failed newcomer's messages go
    // with them), then the recall rules and keyword detection; a message that breaks one
    // ends here, and its punishment is that of anyone.
    const auto& verifying = eng_.registry().steps.verifying;
    if (!verifying || !verifying(m.groupId(), m.userId())) return false;
    for (Stage s : {Stage::Buffer, Stage::RecallRules, Stage::Keywords})
        if (const StageFn* fn = eng_.registry().stageFn(s); fn && (*fn)(m)) return true;
    return false;
}

bool Pipeline::menuRights(const GroupMessage& m) {
    const bool privileged = m.master || m.ownerOrAdmin() || listed(m.group->extra_perms, m.userId());
    return m.group->menu_perm_on && !privileged && isMenuWord(m.text);
}

bool Pipeline::menus(const GroupMessage& m) {
    if (isMainMenuWord(m.text)) {
        eng_.reply(m.event, mainMenu());
        return true;
    }
    if (!pipelineAnswers(m.text)) return false;
    const MenuFn* own = eng_.registry().menuFor(m.text);
    eng_.reply(m.event, own ? (*own)(m.group) : *moduleMenu(m.text));
    return true;
}

bool Pipeline::commands(const GroupMessage& m) {
    const CommandContext command{m.event, m.group, m.text, eng_};
    for (const Handler* handler : eng_.registry().routes())
        if ((*handler)(command)) return true;
    return false;
}

bool Pipeline::wordCommands(const GroupMessage& m) {
    if (m.master) return handleWordCmd(CommandContext{m.event, m.group, m.text, eng_});
    // The owner or an admin who gives a word command learns why nothing happens.
    if (!m.ownerOrAdmin() || !isWordCommand(m.text)) return false;
    eng_.reply(m.event, std::string(kWordCommandRefusal));
    return true;
}

bool Pipeline::usage(const GroupMessage& m) {
    // A command word whose argument did not parse: the owner, an admin or a master meant it.
    if (!m.master && !m.ownerOrAdmin()) return false;
    auto usage = usageFor(m.text);
    if (!usage) return false;
    eng_.reply(m.event, *usage);
    return true;
}

bool Pipeline::keywords(const GroupMessage& m) {
    if (!m.group->detect_on) return false;
    if (listed(m.group->whitelist, m.userId()) || listed(m.config.global_white, m.userId())) return false;
    return detectWords(m.event, m.group, m.plain);
}

bool Pipeline::detectWords(const Event& e, const GroupCfgPtr& gc, std::string_view text) {
    const core::WordMatcher& matcher = gc->wordMatcher();
    thread_local std::u32string folded;
    core::WordHit hit = matcher.match(text, folded);
    if (!hit.word.empty()) {
        window_.forget(e.group_id, e.user_id);
        executePunish(eng_, e, gc, hit.kind, hit.word);
        return true;
    }
    if (!matcher.folds()) return false;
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
            return true;
        }
    }
    window_.add(e.group_id, e.user_id, e.message_id, now, folded);
    if (folded.capacity() > (std::size_t{1} << 16)) std::u32string().swap(folded);
    return false;
}

}  // namespace orvinex::group
