#include "moderation/lurkers.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "base/json_fields.hpp"
#include "base/lists.hpp"
#include "base/strings.hpp"
#include "group/command_context.hpp"
#include "core/group_settings.hpp"
#include "core/log.hpp"
#include "group/rights.hpp"
#include "platform/crypto.hpp"

namespace orvinex::moderation {

using core::logErr;
using core::logLine;
using namespace std::chrono_literals;

namespace {
constexpr int64_t kDaySeconds = 86400;
constexpr int64_t kMaxDays = 3650;
constexpr std::string_view kUsage = "用法：查潜水 30天 / 清理潜水 30天（天数为1-3650）";

int64_t numberOf(const Json& item, const char* key) {
    auto it = item.find(key);
    if (it == item.end()) return 0;
    if (auto n = jsonInt64(*it)) return *n;
    if (it->is_string()) return parseInt64(it->get<std::string>()).value_or(0);
    return 0;
}

std::string textOf(const Json& item, const char* key) {
    auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "30天", "30 天", "30".
std::optional<int64_t> daysOf(std::string_view rest) {
    std::string_view t = trimView(rest);
    if (endsWith(t, "天")) t = trimView(t.substr(0, t.size() - std::string_view("天").size()));
    auto n = parseInt64(t);
    if (!n || *n < 1 || *n > kMaxDays) return std::nullopt;
    return n;
}

std::string label(const Lurker& l) {
    return l.name.empty() ? std::to_string(l.id) : fmt::format("{}（{}）", l.name, l.id);
}

// A four-digit code from the secure random source.
std::string cleanUpCode() {
    auto bytes = platform::randomBytes(2);
    unsigned v = 0;
    if (bytes) v = static_cast<unsigned char>((*bytes)[0]) << 8 | static_cast<unsigned char>((*bytes)[1]);
    return fmt::format("{:04}", v % 10000);
}
}  // namespace

std::vector<Lurker> findLurkers(const Json& members, const LurkRule& rule) {
    std::vector<Lurker> out;
    if (!members.is_array()) return out;
    const int64_t limit = rule.days * kDaySeconds;
    for (const auto& m : members) {
        if (!m.is_object()) continue;
        const int64_t id = numberOf(m, "user_id");
        const std::string role = textOf(m, "role");
        if (id == 0 || role == "owner" || role == "admin" || (rule.exempt && rule.exempt(id))) continue;
        const int64_t joined = numberOf(m, "join_time");
        if (joined > 0 && rule.now - joined < rule.graceDays * kDaySeconds) continue;
        int64_t last = numberOf(m, "last_sent_time");
        // Some peers give the join time as the last speech of a member who never spoke.
        if (last != 0 && last <= joined) last = 0;
        if (rule.countedUntil)
            if (auto counted = rule.countedUntil(id)) last = std::max(last, *counted);
        const int64_t silentSince = last != 0 ? last : joined;
        if (rule.now - silentSince < limit) continue;
        std::string name = textOf(m, "card");
        if (name.empty()) name = textOf(m, "nickname");
        out.push_back({id, std::move(name), last});
    }
    std::stable_sort(out.begin(), out.end(), [](const Lurker& a, const Lurker& b) { return a.lastSpoke < b.lastSpoke; });
    return out;
}

LurkerCleanUp::LurkerCleanUp(group::Engine& eng) : eng_(eng), scope_("lurkers", eng.clock()) {}

LurkerCleanUp::~LurkerCleanUp() { Stop(); }

void LurkerCleanUp::Stop() { scope_.Stop(); }

void LurkerCleanUp::wire(group::Registry& reg) {
    reg.route(group::Route::Lurkers, name(), [this](const group::CommandContext& c) { return handleCmd(c); });
}

bool LurkerCleanUp::handleCmd(const group::CommandContext& c) {
    static constexpr group::CommandRoute<LurkerCleanUp> kRoutes[] = {
        {"查潜水", group::Match::Prefix,
         [](LurkerCleanUp& self, const group::CommandContext& c, std::string_view rest) {
             self.list(c, rest, false);
             return true;
         }},
        {"清理潜水", group::Match::Prefix,
         [](LurkerCleanUp& self, const group::CommandContext& c, std::string_view rest) {
             self.list(c, rest, true);
             return true;
         }},
        {"确认清理", group::Match::Prefix,
         [](LurkerCleanUp& self, const group::CommandContext& c, std::string_view rest) {
             self.confirm(c, trimView(rest));
             return true;
         }},
    };
    return group::runRoutes(kRoutes, *this, c);
}

std::optional<std::vector<Lurker>> LurkerCleanUp::lurkersOf(int64_t group, int64_t days, std::string& error) {
    auto r = eng_.link().calls().callAPIData("get_group_member_list", OrderedJson{{"group_id", group}}, 30s);
    if (!r || !r->is_array()) {
        error = r ? std::string("回答不是列表") : r.error().message();
        return std::nullopt;
    }
    auto cfg = eng_.config().get();
    auto gc = eng_.groups().find(group);
    const auto& counted = eng_.registry().services.lastSpokeDay;
    LurkRule rule;
    rule.days = days;
    rule.graceDays = core::effectiveValue(gc ? *gc : core::GroupCfg{}, &core::GroupCfg::lurk_grace_days);
    rule.now = eng_.clock().unixSeconds();
    const int64_t self = eng_.link().link().selfID();
    rule.exempt = [&](int64_t id) {
        return id == self || cfg->isMaster(id) || listed(cfg->global_white, id) || (gc && listed(gc->whitelist, id));
    };
    if (counted) {
        const auto offset = eng_.clock().zone()->utcOffset(eng_.clock().now()).count();
        rule.countedUntil = [&, offset](int64_t id) -> std::optional<int64_t> {
            auto day = counted(group, id);
            if (!day) return std::nullopt;
            return (*day + 1) * kDaySeconds - 1 - offset;  // the end of that local day
        };
    }
    return findLurkers(*r, rule);
}

std::string LurkerCleanUp::listText(const std::vector<Lurker>& lurkers, int64_t days) const {
    std::string out = fmt::format("潜水超过{}天的成员共{}人：", days, lurkers.size());
    const std::size_t shown = std::min(lurkers.size(), kLurkersShown);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& l = lurkers[i];
        const std::string last = l.lastSpoke == 0 ? std::string("从未发言")
                                                  : "最后发言 " + eng_.clock().formatDateTime(platform::TimePoint{} +
                                                                                               std::chrono::seconds(l.lastSpoke))
                                                                     .substr(0, 10);
        out += fmt::format("\n{}. {} {}", i + 1, label(l), last);
    }
    if (lurkers.size() > shown) out += fmt::format("\n……及另外{}人", lurkers.size() - shown);
    return out;
}

void LurkerCleanUp::list(const group::CommandContext& c, std::string_view rest, bool cleanUp) {
    if (!group::requireOwner(c.actions, c.event)) return;
    auto days = daysOf(rest);
    if (!days) return c.reply(std::string(kUsage));
    auto reply = c.later();
    const int64_t group = c.groupId(), by = c.event.user_id;
    const int64_t grace = core::effectiveValue(*c.group, &core::GroupCfg::lurk_grace_days);
    scope_.spawn("lurkers", [this, reply, group, by, grace, days = *days, cleanUp] {
        std::string error;
        auto lurkers = lurkersOf(group, days, error);
        if (!lurkers) {
            logErr("[潜水]", "群 {} 成员列表获取失败: {}", group, error);
            return reply("获取成员列表失败：" + error);
        }
        if (lurkers->empty())
            return reply(fmt::format("没有潜水超过{}天的成员\n（不含群主、管理员、主人、白名单和入群不满{}天的成员）", days,
                                     grace));
        std::string text = listText(*lurkers, days);
        if (cleanUp) {
            const std::string code = cleanUpCode();
            {
                std::lock_guard lock(mu_);
                pending_[group] = Pending{code, days, *lurkers, eng_.clock().now()};
            }
            text += fmt::format("\n⚠️ 以上{}人将被移出本群，确认请在10分钟内发送：确认清理{}", lurkers->size(), code);
            logLine("[潜水]", "群 {} 用户 {} 发起清理潜水 {}天 共 {} 人", group, by, days, lurkers->size());
        }
        reply(text);
    });
}

void LurkerCleanUp::confirm(const group::CommandContext& c, std::string_view code) {
    if (!group::requireOwner(c.actions, c.event)) return;
    Pending p;
    {
        std::lock_guard lock(mu_);
        auto it = pending_.find(c.groupId());
        if (it == pending_.end() || it->second.code != code || eng_.clock().now() - it->second.at > kCleanUpWindow) {
            if (it != pending_.end() && eng_.clock().now() - it->second.at > kCleanUpWindow) pending_.erase(it);
            return c.reply("确认码错误或已过期，请重新发送「清理潜水 N天」");
        }
        p = std::move(it->second);
        pending_.erase(it);
    }
    const int64_t group = c.groupId();
    const int64_t perDay = eng_.config().get()->pace.punish_per_day;
    std::string start = fmt::format("开始清理潜水成员，共{}人", p.members.size());
    if (perDay > 0 && static_cast<int64_t>(p.members.size()) > perDay)
        start += fmt::format("\n超出每日踢人上限{}人，其余{}人将于次日继续", perDay,
                             static_cast<int64_t>(p.members.size()) - perDay);
    c.reply(start);
    logLine("[潜水]", "群 {} 用户 {} 确认清理潜水 {}天 共 {} 人", group, c.event.user_id, p.days, p.members.size());
    struct Tally {
        std::atomic<int64_t> left, kicked{0}, failed{0};
        explicit Tally(int64_t n) : left(n) {}
    };
    auto tally = std::make_shared<Tally>(static_cast<int64_t>(p.members.size()));
    auto reply = c.later();
    for (const auto& l : p.members)
        eng_.act(group::kickAct(group, l.id, {"清理潜水", fmt::format("{}天未发言", p.days), c.event.user_id}),
                 [tally, reply](Result<Json> r) {
                     (r ? tally->kicked : tally->failed).fetch_add(1);
                     if (tally->left.fetch_sub(1) != 1) return;
                     std::string text = fmt::format("清理潜水完成：已踢出{}人", tally->kicked.load());
                     if (tally->failed > 0) text += fmt::format("，失败{}人", tally->failed.load());
                     reply(text);
                 });
}

}  // namespace orvinex::moderation
