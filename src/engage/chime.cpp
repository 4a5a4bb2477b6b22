#include "engage/chime.hpp"

#include <vector>

#include "base/strings.hpp"
#include "core/log.hpp"
#include "group/pipeline.hpp"
#include "group/rights.hpp"
#include "group/switches.hpp"

namespace orvinex::engage {

using core::logErr;
using core::logLine;

std::string chimeText(const std::tm& t) {
    return fmt::format("现在是 {:02} 点整\n{}-{:02}-{:02} · {}", t.tm_hour, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                       render::chimeWeekday(t));
}

// One pass over the groups at a full hour.
struct Chime::Pass {
    std::tm now{};
    std::string text;
    std::vector<int64_t> groups;
    std::size_t next = 0;
    int reached = 0;
    bool cardTried = false;
    std::optional<onebot::Segment> card;
};

Chime::Chime(Engine& eng, EngageContext ctx, ChimeOptions options)
    : eng_(eng), ctx_(std::move(ctx)), opts_(options), scope_("整点报时", eng.clock()) {}

Chime::~Chime() { Stop(); }

void Chime::wire(group::Registry& reg) {
    reg.route(group::Route::Chime, name(), [this](const group::CommandContext& c) { return handleChimeCmd(c); });
}

void Chime::Start() {
    lastHour_ = localNow(eng_).tm_hour;
    loop_ = scope_.every(
        opts_.tick, "整点报时", [this] { tick(); }, false,
        [](std::string_view what) { logErr("[报时]", "报时任务异常: {}", what); });
}

void Chime::Stop() {
    if (loop_) loop_->stop();
    scope_.Stop();
}

void Chime::tick() {
    const std::tm now = localNow(eng_);
    if (now.tm_min != 0 || now.tm_hour == lastHour_.load()) return;
    lastHour_ = now.tm_hour;
    if (eng_.link().link().online()) chimeAll(now);
}

void Chime::chimeAll(const std::tm& now) {
    auto pass = std::make_shared<Pass>();
    pass->now = now;
    pass->text = chimeText(now);
    for (const auto& [key, gc] : eng_.groups().all()) {
        if (!gc || !gc->script_on || !gc->chime_on) continue;
        auto id = parseInt64(key);
        if (id) pass->groups.push_back(*id);
    }
    sendNext(std::move(pass));
}

void Chime::sendNext(std::shared_ptr<Pass> pass) {
    while (pass->next < pass->groups.size()) {
        const int64_t group = pass->groups[pass->next++];
        auto gc = eng_.groups().find(group);
        if (!gc || !gc->script_on || !gc->chime_on) continue;
        onebot::Message segs{onebot::textSeg(pass->text)};
        if (gc->chime_image) {
            if (!pass->cardTried) {
                pass->cardTried = true;
                pass->card = chimeImageSegs(pass->now);
            }
            if (pass->card) segs = {*pass->card};
        }
        if (!eng_.sendGroupWait(group, std::move(segs))) continue;
        ++pass->reached;
        if (opts_.pause.count() > 0 && pass->next < pass->groups.size()) {
            scope_.after(opts_.pause, "整点报时", [this, pass] { sendNext(pass); });
            return;
        }
    }
    if (pass->reached > 0)
        logLine("[报时]", "整点报时已发送 {} 个群（{:02}:00）", pass->reached, pass->now.tm_hour);
}

std::optional<onebot::Segment> Chime::chimeImageSegs(const std::tm& now) {
    auto font = ctx_.font();
    render::AvatarPtr avatar;
    if (const int64_t self = eng_.link().link().selfID(); self != 0 && font) avatar = ctx_.avatars->fetchAvatarHQ(self);
    Image face;
    if (avatar) face = avatar->image();
    const auto zone = eng_.clock().zone();
    auto jpeg = render::renderChimeImage(
        font.get(), {currentPersona(eng_), avatar ? &face : nullptr, now, zone->name(), zone->utcOffset(eng_.clock().now())});
    if (!jpeg) {
        logErr("[报时]", "渲染报时图片失败: {}", jpeg.error());
        return std::nullopt;
    }
    return jpegSeg(*jpeg);
}

bool Chime::handleChimeCmd(const group::CommandContext& c) {
    static const std::vector<group::SwitchCmd> switches = {
        {"开整点报时", "关整点报时", &core::GroupCfg::chime_on, group::SwitchRights::Owner, "整点报时当前已开",
         "整点报时当前已关", "", "已关闭整点报时", [](const core::GroupCfg& g) {
             return std::string("已开启整点报时（每天整点自动发送，发送方式：") + (g.chime_image ? "图片" : "文字") + "）";
         }}};
    if (group::handleSwitch(eng_, c.event, c.group, c.text, switches)) return true;
    using group::CommandContext;
    using group::Match;
    // The commands in the order they are recognised; the first whose word matches decides.
    static constexpr group::CommandRoute<Chime> kRoutes[] = {
        {"切换报时文字", Match::Whole, [](Chime& ch, const CommandContext& c, std::string_view) { return ch.switchMode(c, false); }},
        {"切换报时图片", Match::Whole, [](Chime& ch, const CommandContext& c, std::string_view) { return ch.switchMode(c, true); }},
        {"测试报时", Match::Whole, [](Chime& ch, const CommandContext& c, std::string_view) { return ch.testChime(c); }},
    };
    return group::runRoutes(kRoutes, *this, c);
}

// "切换报时文字" / "切换报时图片".
bool Chime::switchMode(const group::CommandContext& c, bool image) {
    const Event& e = c.event;
    if (!group::requireOwner(eng_, e)) return true;
    const std::string label = image ? "图片" : "文字";
    auto current = c.group ? c.group : eng_.groups().get(e.group_id);
    if (current->chime_image == image) {
        eng_.reply(e, "当前已是" + label);
        return true;
    }
    group::saveCfg(eng_, e, [image](core::GroupCfg& g) { g.chime_image = image; }, "报时方式已切换为" + label);
    return true;
}

// "测试报时".
bool Chime::testChime(const group::CommandContext& c) {
    const Event& e = c.event;
    if (!group::requireOwner(eng_, e)) return true;
    const bool image = c.group && c.group->chime_image;
    // The card may wait for the bot's avatar: drawn in a task, never on the worker.
    scope_.spawn("测试报时", [this, e, image] {
        const std::tm now = localNow(eng_);
        onebot::Message segs{onebot::textSeg(chimeText(now))};
        if (image)
            if (auto card = chimeImageSegs(now)) segs = {*card};
        auto sent = eng_.sendGroupWait(e.group_id, std::move(segs));
        if (!sent) eng_.reply(e, "测试报时发送失败：" + sent.error().message());
    });
    return true;
}

}  // namespace orvinex::engage
