// The commands of the join verification ("入群验证" menu).

#include "moderation/verify.hpp"

#include <fmt/format.h>

#include "base/strings.hpp"
#include "core/group_settings.hpp"
#include "core/log.hpp"
#include "group/pipeline.hpp"
#include "group/rights.hpp"
#include "group/setting_cmd.hpp"
#include "group/switches.hpp"

namespace orvinex::moderation {

using core::logLine;
using group::requireManager;
using group::requireOwner;

namespace {

const group::SwitchCmd kTipSwitches[] = {
    {"开验证成功提示", "关验证成功提示", &GroupCfg::verify_ok_tip, group::SwitchRights::Owner, "验证成功提示当前已开",
     "验证成功提示当前已关", "已开验证成功提示", "已关验证成功提示"},
    {"开验证超时提示", "关验证超时提示", &GroupCfg::verify_time_tip, group::SwitchRights::Owner, "验证超时提示当前已开",
     "验证超时提示当前已关", "已开验证超时提示", "已关验证超时提示"},
    {"开人数控制", "关人数控制", &GroupCfg::verify_member_ctl, group::SwitchRights::Owner, "人数控制当前已开",
     "人数控制当前已关", "", "已关闭人数控制",
     [](const GroupCfg& g) { return fmt::format("已开启人数控制（当前上限 {}，达到上限后新成员直接移出）", g.member_limit); }},
};

}  // namespace

// "跳验证@x": drops the member's open verification.
bool Verification::skipCmd(const group::CommandContext& c, std::string_view rest) {
    const Event& e = c.event;
    auto x = group::parseTarget(rest);
    if (!x) return false;
    if (!requireManager(eng_, e, c.group)) return true;
    if (!mgr_.del(e.group_id, *x)) {
        eng_.reply(e, fmt::format("{} 没有待完成的入群验证", *x));
        return true;
    }
    persist();
    group::LogEntry skip;
    skip.group = e.group_id;
    skip.kind = std::string(group::kKindVerifySkip);
    skip.target = *x;
    skip.targetName = eng_.knownName(e.group_id, *x);
    skip.reason = group::reasonText({"指令", std::string(c.text), e.user_id});
    skip.by = e.user_id;
    eng_.actions().note(std::move(skip));
    logLine("[群事件]", "跳过验证 群 {} 用户 {}", e.group_id, *x);
    eng_.reply(e, fmt::format("已跳过 {} 的入群验证", *x));
    return true;
}

// "开入群验证码" / "关入群验证码".
bool Verification::switchCmd(const group::CommandContext& c, bool want) {
    const Event& e = c.event;
    if (!requireOwner(eng_, e)) return true;
    if (c.group->verify_on == want) {
        eng_.reply(e, want ? "入群验证当前已开" : "入群验证当前已关");
        return true;
    }
    if (want) {
        group::saveCfg(eng_, e, [](GroupCfg& g) { g.turnVerifyOn(); },
                       "已开启入群验证（当前模式：" + verifyModeName(c.group->verify_mode) + "，新成员进群需完成验证）");
        return true;
    }
    dropGroup(e.group_id);
    group::saveCfg(eng_, e, [](GroupCfg& g) { g.verify_on = false; }, "已关闭入群验证（已解除全部待验证成员）");
    return true;
}

// "设置数字验证码" and the other modes.
// "开验证撤回" / "关验证撤回": a newcomer's other messages recalled while the challenge is open.
bool Verification::recallOthersCmd(const group::CommandContext& c, bool want) {
    if (!requireOwner(eng_, c.event)) return true;
    if (c.group->verifyRecallOthers() == want) {
        eng_.reply(c.event, want ? "验证撤回当前已开" : "验证撤回当前已关");
        return true;
    }
    group::saveCfg(eng_, c.event, [want](GroupCfg& g) { g.verify_recall_others = want; },
                   want ? "已开验证撤回（待验证成员发送的验证答案以外的消息将被撤回）" : "已关验证撤回");
    return true;
}

bool Verification::modeCmd(const group::CommandContext& c, std::string_view mode, std::string_view reply) {
    if (!requireOwner(eng_, c.event)) return true;
    group::saveCfg(eng_, c.event, [mode](GroupCfg& g) { g.verify_mode = std::string(mode); }, std::string(reply));
    return true;
}

// "设置人数上限N", "验证错误次数N", "验证超时时间N": one number each, by its key's declared word.
bool Verification::setNumberCmd(const group::CommandContext& c, int64_t GroupCfg::*member, std::string_view rest) {
    if (requireOwner(eng_, c.event)) group::setNumber(eng_, c.event, member, rest);
    return true;
}

bool Verification::handleVerifyCmd(const group::CommandContext& c) {
    using group::CommandContext;
    using group::Match;
    using V = Verification;
    // The commands in the order they are recognised; the first whose word matches decides.
    // The tip switches come between the modes and the numbers.
    static constexpr group::CommandRoute<V> kRoutes[] = {
        {"跳验证", Match::Prefix, [](V& v, const CommandContext& c, std::string_view a) { return v.skipCmd(c, a); }},
        {"开入群验证码", Match::Whole, [](V& v, const CommandContext& c, std::string_view) { return v.switchCmd(c, true); }},
        {"关入群验证码", Match::Whole, [](V& v, const CommandContext& c, std::string_view) { return v.switchCmd(c, false); }},
        {"开验证撤回", Match::Whole, [](V& v, const CommandContext& c, std::string_view) { return v.recallOthersCmd(c, true); }},
        {"关验证撤回", Match::Whole, [](V& v, const CommandContext& c, std::string_view) { return v.recallOthersCmd(c, false); }},
        {"设置数字验证码", Match::Whole, [](V& v, const CommandContext& c, std::string_view) {
             return v.modeCmd(c, "num", "验证码已设置为数字验证码（4 位数字）");
         }},
        {"设置混合验证码", Match::Whole, [](V& v, const CommandContext& c, std::string_view) {
             return v.modeCmd(c, "mix", "验证码已设置为混合验证码（4 位数字+字母，不含易混淆字符）");
         }},
        {"设置算法验证码", Match::Whole, [](V& v, const CommandContext& c, std::string_view) {
             return v.modeCmd(c, "algo", "验证码已设置为算法验证码（如 8+5=?，回答计算结果）");
         }},
    };
    static const group::CommandRoute<V> kAfterSwitches[] = {
        {group::chatWord(&GroupCfg::member_limit), Match::Prefix,
         [](V& v, const CommandContext& c, std::string_view a) { return v.setNumberCmd(c, &GroupCfg::member_limit, a); }},
        {group::chatWord(&GroupCfg::verify_max_err), Match::Prefix,
         [](V& v, const CommandContext& c, std::string_view a) { return v.setNumberCmd(c, &GroupCfg::verify_max_err, a); }},
        {group::chatWord(&GroupCfg::verify_timeout), Match::Prefix,
         [](V& v, const CommandContext& c, std::string_view a) { return v.setNumberCmd(c, &GroupCfg::verify_timeout, a); }},
    };
    return group::runRoutes(kRoutes, *this, c) || group::handleSwitch(eng_, c.event, c.group, c.text, kTipSwitches) ||
           group::runRoutes(kAfterSwitches, *this, c);
}

}  // namespace orvinex::moderation
