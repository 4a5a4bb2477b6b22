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

bool Verification::handleVerifyCmd(const group::CommandContext& c) {
    const Event& e = c.event;
    const core::GroupCfgPtr& gc = c.group;
    const std::string_view text = c.text;
    if (startsWith(text, "跳验证")) {
        auto x = group::parseTarget(text.substr(std::string_view("跳验证").size()));
        if (!x) return false;
        if (!requireManager(eng_, e, gc)) return true;
        if (!mgr_.del(e.group_id, *x)) {
            eng_.reply(e, fmt::format("{} 没有待完成的入群验证", *x));
            return true;
        }
        persist();
        {
            group::LogEntry skip;
            skip.group = e.group_id;
            skip.kind = std::string(group::kKindVerifySkip);
            skip.target = *x;
            skip.targetName = eng_.knownName(e.group_id, *x);
            skip.reason = group::reasonText({"指令", std::string(text), e.user_id});
            skip.by = e.user_id;
            eng_.actions().note(std::move(skip));
        }
        logLine("[群事件]", "跳过验证 群 {} 用户 {}", e.group_id, *x);
        eng_.reply(e, fmt::format("已跳过 {} 的入群验证", *x));
        return true;
    }
    if (text == "开入群验证码" || text == "关入群验证码") {
        if (!requireOwner(eng_, e)) return true;
        const bool want = text == "开入群验证码";
        if (gc->verify_on == want) {
            eng_.reply(e, want ? "入群验证当前已开" : "入群验证当前已关");
            return true;
        }
        if (want) {
            group::saveCfg(eng_, e, [](GroupCfg& g) { g.turnVerifyOn(); },
                           "已开启入群验证（当前模式：" + verifyModeName(gc->verify_mode) + "，新成员进群需完成验证）");
            return true;
        }
        dropGroup(e.group_id);
        group::saveCfg(eng_, e, [](GroupCfg& g) { g.verify_on = false; }, "已关闭入群验证（已解除全部待验证成员）");
        return true;
    }
    if (text == "开验证撤回" || text == "关验证撤回") {
        if (!requireOwner(eng_, e)) return true;
        const bool want = text == "开验证撤回";
        if (gc->verifyRecallOthers() == want) {
            eng_.reply(e, want ? "验证撤回当前已开" : "验证撤回当前已关");
            return true;
        }
        group::saveCfg(eng_, e, [want](GroupCfg& g) { g.verify_recall_others = want; },
                       want ? "已开验证撤回（待验证成员发送的验证答案以外的消息将被撤回）" : "已关验证撤回");
        return true;
    }
    static const std::pair<std::string_view, std::pair<std::string_view, std::string_view>> kModes[] = {
        {"设置数字验证码", {"num", "验证码已设置为数字验证码（4 位数字）"}},
        {"设置混合验证码", {"mix", "验证码已设置为混合验证码（4 位数字+字母，不含易混淆字符）"}},
        {"设置算法验证码", {"algo", "验证码已设置为算法验证码（如 8+5=?，回答计算结果）"}},
    };
    for (const auto& [word, m] : kModes) {
        if (text != word) continue;
        if (!requireOwner(eng_, e)) return true;
        group::saveCfg(eng_, e, [mode = m.first](GroupCfg& g) { g.verify_mode = std::string(mode); }, std::string(m.second));
        return true;
    }
    if (group::handleSwitch(eng_, e, gc, text, kTipSwitches)) return true;
    // The numbers of the verification, each set by its own word.
    for (auto member : {&GroupCfg::member_limit, &GroupCfg::verify_max_err, &GroupCfg::verify_timeout}) {
        auto arg = afterWord(text, core::settingOf(member).chat->word);
        if (!arg) continue;
        if (requireOwner(eng_, e)) group::setNumber(eng_, e, member, *arg);
        return true;
    }
    return false;
}

}  // namespace orvinex::moderation
