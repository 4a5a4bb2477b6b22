#include "engage/reply_mode.hpp"

#include "core/brand.hpp"
#include "group/menus.hpp"
#include "group/pipeline.hpp"
#include "group/rights.hpp"

namespace orvinex::engage {

ReplyMode::ReplyMode(Engine& eng, EngageContext ctx) : eng_(eng), ctx_(std::move(ctx)) {}

void ReplyMode::wire(group::Registry& reg) {
    reg.route(group::Route::Reply, name(), [this](const group::CommandContext& c) { return handleReplyCmd(c); });
    reg.claim(reg.services.renderReplyImage, name(),
              [this](const std::string& text, int64_t selfID) { return renderReplyImage(text, selfID); });
}

namespace {
using group::CommandContext;
using group::Match;

// "切换文本回复" and the others: the group's reply mode, named `label` in the replies.
bool switchMode(Engine& eng, const CommandContext& c, std::string_view label, std::string_view mode) {
    const Event& e = c.event;
    if (!group::requireOwner(eng, e)) return true;
    const std::string target(mode), name(label);
    bool changed = false;
    group::saveCfgIf(
        eng, e,
        [&](core::GroupCfg& g) {
            changed = g.reply_mode != target;
            g.reply_mode = target;
        },
        [&] { return changed; }, [&] { return "已切换为" + name + "模式"; },
        [&] { eng.reply(e, "当前已是" + name + "模式"); });
    return true;
}

// The commands in the order they are recognised; the first whose word matches decides.
constexpr group::CommandRoute<Engine> kRoutes[] = {
    {"回复模式", Match::Whole, [](Engine&, const CommandContext& c, std::string_view) {
         c.reply(*group::moduleMenu("回复模式"));
         return true;
     }},
    {"切换文本回复", Match::Whole, [](Engine& eng, const CommandContext& c, std::string_view) { return switchMode(eng, c, "文本回复", "text"); }},
    {"切换引用回复", Match::Whole, [](Engine& eng, const CommandContext& c, std::string_view) { return switchMode(eng, c, "引用回复", "quote"); }},
    {"切换图片回复", Match::Whole, [](Engine& eng, const CommandContext& c, std::string_view) { return switchMode(eng, c, "图片回复", "image"); }},
};
}  // namespace

bool ReplyMode::handleReplyCmd(const group::CommandContext& c) { return group::runRoutes(kRoutes, eng_, c); }

Result<std::string> ReplyMode::renderReplyImage(const std::string& text, int64_t selfID) {
    auto font = ctx_.font();
    if (!font) return fail("图片回复资源缺失");
    render::AvatarPtr avatar;
    if (selfID != 0) {
        avatar = ctx_.avatars->fetchAvatarFresh(selfID);
        if (!avatar) avatar = ctx_.avatars->fetchAvatarHQ(selfID);
    }
    Image face;
    if (avatar) face = avatar->image();
    render::ReplyCardInput in{core::brandText(*eng_.config().get(), text), currentPersona(eng_), avatar ? &face : nullptr, localNow(eng_)};
    return render::renderReplyImage(font.get(), in);
}

}  // namespace orvinex::engage
