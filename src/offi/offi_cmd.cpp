#include "offi/offi_cmd.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "core/brand.hpp"
#include "core/log.hpp"
#include "group/command_context.hpp"
#include "group/rights.hpp"
#include "offi/offi_text.hpp"

namespace orvinex::offi {

using core::kError;
using core::kInfo;
using core::logOLine;

namespace {

constexpr std::string_view kNeedMaster = "权限不足：需要全局主人身份";
// Counted in code points, not bytes, so a Chinese name may hold 64 characters.
constexpr std::size_t kNameLimit = 64;

bool allDigits(std::string_view s) {
    // The empty check is needed because all_of is true for an empty range. A sign or a full-width
    // digit fails.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One row per exact command text, with the value stored in Mode and the name used in replies.
// 切换官方MD has a branch of its own with longer replies and a log line.
struct ModeSwitch {
    std::string_view word;
    std::string_view mode;
    std::string_view label;
};
constexpr ModeSwitch kModes[] = {{"切换官机文字", "text", "文字"}, {"切换官机ark", "ark", "Markdown(ark)"}};

// The word must be the whole message: 设置图片跳过x matches no row and is then read as 设置图片 with the
// argument 跳过x.
struct PictureAct {
    std::string_view word;
    std::string_view act;
    std::string_view reply;
};
constexpr PictureAct kPictureActs[] = {
    {"设置图片跳过", "skip",
     "图文消息已设置为：跳过官机\n带图文的消息（签到/进群提示带头像等）将改用普通机器人发送\n（图片正常显示，官机仅代发纯文字消息）"},
    {"设置图片转卡", "",
     "图文消息已设置为：转卡\n官机代发图文消息时只显示文字，不显示图片\n（避免官方接口图文拆条刷屏）"},
};

constexpr std::string_view kSizeUsage =
    "比例格式不正确\n用法：设置图比例宽*高\n例：设置图比例600*100（宽600px 高100px）\n范围：宽100-2000 高50-1500";

}  // namespace

// fn edits the stored record inside updateGroup, so a caller states only what differs. Several
// callers capture locals by reference, so fn must run before updateGroup returns.
void OffiCommands::change(const Event& e, const std::function<void(OffiGroupState&)>& fn, const std::string& text) {
    auto saved = mgr_.updateGroup(std::to_string(e.group_id), fn);
    // The cause goes to the log only; the group sees the normal text with the note behind it.
    if (!saved) {
        logOLine(kError, "错误", "群 {} 官机设置保存失败: {}", e.group_id, saved.error());
        return eng_.reply(e, text + std::string(kSaveNote));
    }
    eng_.reply(e, text);
}

std::string OffiCommands::offiListText() const {
    auto items = mgr_.Snapshot();
    if (items.empty()) return "暂无官机配置\n请在面板「官机」页登录官机";
    std::string out = core::brandWord(*eng_.config().get()) + " · 官机状态\n-\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& it = items[i];
        if (i > 0) out += "\n";
        out += fmt::format("{}. {} {} · {} · 绑定 {} 群", i + 1, it.online ? "[在线]" : "[离线]", maskID(it.app_id),
                           it.name.empty() ? "昵称未获取" : it.name, it.bind_count);
    }
    return out;
}

using group::CommandContext;
using group::Match;

struct OffiCommands::Routes {
    using Self = OffiCommands;

    // The group as the registry keys it, made only for a command that reads its state.
    static std::string groupKey(const CommandContext& c) { return std::to_string(c.groupId()); }

    // "开接入" / "关接入".
    static bool toggle(Self& self, const CommandContext& c, std::string_view) {
        const Event& e = c.event;
        if (!group::requireOwner(c.actions, e)) return true;
        const bool want = c.text == "开接入";
        OffiGroupState st = self.mgr_.bindState(groupKey(c));
        if (st.On == want) {
            c.reply(std::string("官机接入当前已") + (want ? "开" : "关"));
            return true;
        }
        if (want && st.AppID.empty()) {
            c.reply("本群尚未绑定官机\n请先发送「绑定官机」");
            return true;
        }
        self.change(e, [want](OffiGroupState& s) { s.On = want; },
                    want ? "已开启官机接入，本群消息将由官机代发" : "已关闭官机接入，本群消息恢复由机器号发送");
        logOLine(kInfo, "指令", "群 {} 主人 {} {}官机接入", e.group_id, e.user_id, want ? "开启" : "关闭");
        return true;
    }

    // "查在线官机".
    static bool list(Self& self, const CommandContext& c, std::string_view) {
        if (!group::requireOwner(c.actions, c.event)) return true;
        c.reply(self.offiListText());
        return true;
    }

    // "切换官机文字" / "切换官机ark".
    static bool mode(Self& self, const CommandContext& c, std::string_view) {
        const auto it = std::find_if(std::begin(kModes), std::end(kModes), [&](const ModeSwitch& k) { return k.word == c.text; });
        if (it == std::end(kModes)) return false;
        const ModeSwitch& m = *it;
        if (!group::requireOwner(c.actions, c.event)) return true;
        if (self.mgr_.bindState(groupKey(c)).Mode == m.mode) {
            c.reply(fmt::format("官机代发模式当前已是{}", m.label));
            return true;
        }
        self.change(c.event, [&](OffiGroupState& s) { s.Mode = std::string(m.mode); },
                    fmt::format("官机代发模式已切换为：{}", m.label));
        return true;
    }

    // "切换官方MD".
    static bool markdown(Self& self, const CommandContext& c, std::string_view) {
        const Event& e = c.event;
        if (!group::requireOwner(c.actions, e)) return true;
        if (self.mgr_.bindState(groupKey(c)).Mode == "md") {
            self.change(e, [](OffiGroupState&) {}, "官机代发模式当前已是官方MD");
            return true;
        }
        self.change(e, [](OffiGroupState& s) { s.Mode = "md"; },
                    "官机代发模式已切换为：官方MD\n回复将以精美Markdown排版发送\n（发送「设置图片+链接」可配置顶图）");
        logOLine(kInfo, "指令", "群 {} 主人 {} 切换官方MD", e.group_id, e.user_id);
        return true;
    }

    // "设置图片跳过" / "设置图片转卡".
    static bool pictureAct(Self& self, const CommandContext& c, std::string_view) {
        const auto it =
            std::find_if(std::begin(kPictureActs), std::end(kPictureActs), [&](const PictureAct& k) { return k.word == c.text; });
        if (it == std::end(kPictureActs)) return false;
        const PictureAct& p = *it;
        const Event& e = c.event;
        if (!group::requireOwner(c.actions, e)) return true;
        self.change(e, [&](OffiGroupState& s) { s.ImgAct = std::string(p.act); }, std::string(p.reply));
        logOLine(kInfo, "指令", "群 {} 主人 {} {}", e.group_id, e.user_id, c.text);
        return true;
    }

    // "设置图片链接": the Markdown top image.
    static bool topImage(Self& self, const CommandContext& c, std::string_view rest) {
        const Event& e = c.event;
        if (!group::requireOwner(c.actions, e)) return true;
        const std::string arg = trim(rest);
        if (arg.empty()) {
            c.reply("用法：设置图片+图片链接\n例：设置图片https://example.com/top.png\n"
                    "（官方MD回复顶部显示该图，需公网可访问，随机图API地址亦可）");
        } else if (!startsWith(arg, "http://") && !startsWith(arg, "https://")) {
            c.reply("链接格式不正确\n需以 http:// 或 https:// 开头");
        } else {
            self.change(e, [&](OffiGroupState& s) { s.TopImg = arg; }, "官方MD顶图已更新\n" + arg);
            logOLine(kInfo, "指令", "群 {} 主人 {} 设置MD顶图", e.group_id, e.user_id);
        }
        return true;
    }

    // "清除图片".
    static bool clearImage(Self& self, const CommandContext& c, std::string_view) {
        const Event& e = c.event;
        if (!group::requireOwner(c.actions, e)) return true;
        if (self.mgr_.bindState(groupKey(c)).TopImg.empty()) {
            c.reply("本群尚未设置官方MD顶图");
            return true;
        }
        self.change(e, [](OffiGroupState& s) { s.TopImg.clear(); }, "已清除官方MD顶图\n（MD回复不再显示顶图）");
        logOLine(kInfo, "指令", "群 {} 主人 {} 清除MD顶图", e.group_id, e.user_id);
        return true;
    }

    // "设置图比例宽*高".
    static bool imageSize(Self& self, const CommandContext& c, std::string_view rest) {
        const Event& e = c.event;
        if (!group::requireOwner(c.actions, e)) return true;
        const std::string arg = trim(rest);
        if (arg.empty() || arg == "默认") {
            std::string cur = trim(self.mgr_.bindState(groupKey(c)).ImgSize);
            if (cur.empty()) cur = "640*100（默认）";
            c.reply("当前MD顶图比例：" + cur + "\n\n用法：设置图比例宽*高\n例：设置图比例600*100\n（即宽600px 高100px）");
            return true;
        }
        ImgWH wh = offiImgWH(arg);
        if (!wh.valid) {
            c.reply(std::string(kSizeUsage));
            return true;
        }
        const std::string size = fmt::format("{}*{}", wh.width, wh.height);
        self.change(e, [&](OffiGroupState& s) { s.ImgSize = size; },
                    fmt::format("MD顶图比例已设置：{}*{}\n（宽{}px 高{}px）", wh.width, wh.height, wh.width, wh.height));
        logOLine(kInfo, "指令", "群 {} 主人 {} 设置MD顶图比例 {}*{}", e.group_id, e.user_id, wh.width, wh.height);
        return true;
    }

    // "绑定官机+AppID".
    static bool bindApp(Self& self, const CommandContext& c, std::string_view rest) {
        if (!group::requireOwner(c.actions, c.event)) return true;
        const std::string arg = trim(rest);
        if (allDigits(arg) && arg.size() <= 2 && parseInt64(arg).value_or(0) >= 1)
            c.reply("序号选择请直接回复：绑定官机" + arg);
        else self.binder_.offiStartBind(c.event, arg);
        return true;
    }

    // "绑定官机" / "绑定官机N".
    static bool bind(Self& self, const CommandContext& c, std::string_view rest) {
        if (!group::requireOwner(c.actions, c.event)) return true;
        const std::string arg = trim(rest);
        if (arg.empty() || parseInt64(arg)) self.binder_.offiStartBind(c.event, arg);
        else c.reply("用法：绑定官机 / 绑定官机+AppID（序号请回复 绑定官机1）");
        return true;
    }

    // "设置官机名…".
    static bool name(Self& self, const CommandContext& c, std::string_view rest) {
        // A bot serves every group it is bound to: only a master names it.
        if (!group::isMaster(c.actions, c.event)) {
            c.reply(std::string(kNeedMaster));
            return true;
        }
        self.rename(c.event, trim(rest));
        return true;
    }

    // "解绑官机".
    static bool unbind(Self& self, const CommandContext& c, std::string_view) {
        const Event& e = c.event;
        if (!group::requireOwner(c.actions, e)) return true;
        const std::string app = self.mgr_.bindState(groupKey(c)).AppID;
        if (app.empty()) {
            c.reply("本群当前未绑定官机");
            return true;
        }
        self.change(e,
                    [](OffiGroupState& s) {
                        s.AppID.clear();
                        s.On = false;
                    },
                    "已解绑官机 " + maskID(app) + "\n本群消息恢复由机器号发送");
        logOLine(kInfo, "指令", "群 {} 主人 {} 解绑官机 {}", e.group_id, e.user_id, maskID(app));
        return true;
    }
};

bool OffiCommands::handleOffiCmd(const CommandContext& c) {
    // The commands in the order they are recognised; the first whose word matches decides.
    static constexpr group::CommandRoute<OffiCommands> kRoutes[] = {
        {"开接入", Match::Whole, Routes::toggle},
        {"关接入", Match::Whole, Routes::toggle},
        {"查在线官机", Match::Whole, Routes::list},
        {"切换官机文字", Match::Whole, Routes::mode},
        {"切换官机ark", Match::Whole, Routes::mode},
        {"切换官方MD", Match::Whole, Routes::markdown},
        {"设置图片跳过", Match::Whole, Routes::pictureAct},
        {"设置图片转卡", Match::Whole, Routes::pictureAct},
        {"设置图片", Match::Prefix, Routes::topImage},
        {"清除图片", Match::Whole, Routes::clearImage},
        {"设置图比例", Match::Prefix, Routes::imageSize},
        {"绑定官机+", Match::Prefix, Routes::bindApp},
        {"绑定官机", Match::Prefix, Routes::bind},
        {"设置官机名", Match::Prefix, Routes::name},
        {"解绑官机", Match::Whole, Routes::unbind},
    };
    return group::runRoutes(kRoutes, *this, c);
}

// Takes "+AppID name", split at the first blank, or a bare name, which is enough when exactly one
// bot is configured. "+123 abc" gives app 123 and name abc; "+123" alone leaves the name empty and
// ends at the usage line.
void OffiCommands::rename(const Event& e, const std::string& arg) {
    std::string app, name;
    if (startsWith(arg, "+")) {
        const std::string rest = trim(std::string_view(arg).substr(1));
        const auto cut = rest.find_first_of(" \t");
        // Without a blank, cut is npos and substr takes the whole rest.
        app = rest.substr(0, cut);
        if (cut != std::string::npos) name = trim(std::string_view(rest).substr(cut + 1));
    } else {
        name = arg;
    }
    const auto bots = mgr_.bots();
    // The bare command lists names only when there is a choice; with one bot or none it falls
    // through to the usage line.
    if (name.empty() && app.empty() && bots.size() >= 2) {
        std::string list = "官机昵称列表：\n";
        for (const auto& b : bots) {
            list += maskID(b.AppID) + " → ";
            // The hint spells out the full AppID because the command compares it exactly.
            list += b.Name.empty() ? "（待自动获取，可手动：设置官机名+" + b.AppID + " 名字）" : b.Name;
            list += "\n";
        }
        list.pop_back();
        return eng_.reply(e, list);
    }
    if (app.empty() && bots.size() == 1) app = bots.front().AppID;
    if (app.empty() || name.empty()) return eng_.reply(e, "用法：设置官机名+AppID 名字\n（单官机可直接：设置官机名名字）");
    name = firstCodePoints(name, kNameLimit);
    if (std::none_of(bots.begin(), bots.end(), [&](const OffiCfg& b) { return b.AppID == app; }))
        return eng_.reply(e, "未找到官机 " + maskID(app));
    auto saved = mgr_.renameBot(app, name);
    // The bot may have been removed since the list was fetched. The case is told apart by its
    // message, so this string must stay equal to the one renameBot returns; another error is
    // treated as a failed save.
    if (!saved && saved.error().message() == "官机不存在") return eng_.reply(e, "未找到官机 " + maskID(app));
    std::string text = "已设置官机昵称：" + maskID(app) + " → " + name;
    if (!saved) text += kSaveNote;
    eng_.reply(e, text);
    logOLine(kInfo, "指令", "群 {} 主人 {} 设置官机名 {} → {}", e.group_id, e.user_id, maskID(app), name);
}

}  // namespace orvinex::offi
