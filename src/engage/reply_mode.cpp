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

bool ReplyMode::handleReplyCmd(const group::CommandContext& c) {
    const Event& e = c.event;
    const std::string_view text = c.text;
    if (text == "回复模式") {
        eng_.reply(e, *group::moduleMenu("回复模式"));
        return true;
    }
    static constexpr std::pair<std::string_view, std::string_view> kModes[] = {
        {"切换文本回复", "text"}, {"切换引用回复", "quote"}, {"切换图片回复", "image"}};
    for (const auto& [word, mode] : kModes) {
        if (text != word) continue;
        if (!group::requireOwner(eng_, e)) return true;
        const std::string label(word.substr(std::string_view("切换").size()));
        const std::string target(mode);
        bool changed = false;
        group::saveCfgIf(
            eng_, e,
            [&](core::GroupCfg& g) {
                changed = g.reply_mode != target;
                g.reply_mode = target;
            },
            [&] { return changed; }, [&] { return "已切换为" + label + "模式"; },
            [&] { eng_.reply(e, "当前已是" + label + "模式"); });
        return true;
    }
    return false;
}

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
