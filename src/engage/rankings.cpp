#include "engage/rankings.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/strings.hpp"
#include "core/log.hpp"
#include "engage/calendar.hpp"
#include "group/pipeline.hpp"
#include "group/rights.hpp"
#include "group/switches.hpp"

namespace orvinex::engage {

using core::logErr;
using group::SwitchCmd;
using group::SwitchRights;

namespace {
constexpr std::size_t kBoardSize = 10;

const std::vector<SwitchCmd>& statsSwitches() {
    static const std::vector<SwitchCmd> table = {
        {"开发言统计", "关发言统计", &core::GroupCfg::stats_on, SwitchRights::Owner, "发言统计当前已开",
         "发言统计当前已关", "已开启发言统计（群内发言开始计入日/月/年榜）", "已关闭发言统计（停止计数，历史数据保留）"},
    };
    return table;
}

const std::vector<SwitchCmd>& inviteSwitches() {
    static const std::vector<SwitchCmd> table = {
        {"开邀请统计", "关邀请统计", &core::GroupCfg::invite_on, SwitchRights::Owner, "邀请统计当前已开",
         "邀请统计当前已关", "已开启邀请统计（新成员被邀请进群时计入邀请人）", "已关闭邀请统计（停止计数，历史数据保留）"},
    };
    return table;
}
}  // namespace

// A ranking to send: speech or invites.
struct Rankings::Board {
    std::string title;
    std::vector<StatItem> items;
    std::vector<std::string> names;
    bool invites = false;
};

namespace {
constexpr std::string_view kStatsOff = "发言统计未开启\n群主发送「开发言统计」后，群内发言开始计入日/月/年榜";
constexpr std::string_view kStatsOffNote = "\n（发言统计已关闭，不再计数；群主发送「开发言统计」重新开启）";
constexpr std::string_view kInvitesOff = "邀请统计未开启\n群主发送「开邀请统计」后，新成员被邀请进群时计入邀请人";
constexpr std::string_view kInvitesOffNote = "\n（邀请统计已关闭，不再计数；群主发送「开邀请统计」重新开启）";
}  // namespace

std::string rankingText(const std::string& title, const std::vector<StatItem>& items,
                        const std::vector<std::string>& names, bool invites) {
    std::string out = title + "\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += std::string(14, '-') + "\n";
        // The name with the number when the statistics know it, the number alone when not.
        const bool named = i < names.size() && !names[i].empty() && names[i] != "未知";
        out += named ? fmt::format("第{}名：{}（{}）\n", i + 1, names[i], items[i].UID)
                     : fmt::format("第{}名：{}\n", i + 1, items[i].UID);
        out += invites ? fmt::format("人数：{} 人\n", items[i].Count) : fmt::format("条数：{} 条\n", items[i].Count);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

Rankings::Rankings(Engine& eng, EngageContext ctx)
    : eng_(eng), ctx_(std::move(ctx)), scope_("发言统计", eng.clock()) {}

Rankings::~Rankings() { Stop(); }

void Rankings::Stop() { scope_.Stop(); }

void Rankings::wire(group::Registry& reg) {
    reg.route(group::Route::Stats, name(), [this](const group::CommandContext& c) { return handleStatsCmd(c); });
    reg.route(group::Route::Invite, "邀请统计", [this](const group::CommandContext& c) { return handleInviteCmd(c); });
    reg.observe(group::Stage::Speech, name(), [this](const group::GroupMessage& m) {
        if (m.group->stats_on) ctx_.stats->Add(m.groupId(), m.userId(), m.senderName());
    });
    reg.claim(reg.notices.countInvite, "邀请统计", [this](int64_t group, int64_t inviter, int64_t) {
        ctx_.invites->Add(group, inviter);
        resolveInviteNick(group, inviter);
    });
    reg.claim(reg.services.storedMemberName, name(),
              [this](int64_t group, int64_t user) { return ctx_.stats->nickOf(group, user); });
    reg.claim(reg.services.lastSpokeDay, name(),
              [this](int64_t group, int64_t user) { return ctx_.stats->lastDay(group, user); });
}

namespace {
using group::CommandContext;
using group::Match;
}  // namespace

bool Rankings::handleStatsCmd(const group::CommandContext& c) {
    if (group::handleSwitch(eng_, c.event, c.group, c.text, statsSwitches())) return true;
    // The commands in the order they are recognised; the first whose word matches decides.
    // Local time is read only for a command: it takes a lock of the C library.
    static constexpr group::CommandRoute<Rankings> kRoutes[] = {
        {"发言日榜", Match::Whole, [](Rankings& r, const CommandContext& c, std::string_view) {
             const std::tm now = localNow(r.eng_);
             r.replyRank(c.event, Dimension::Daily, dayKey(now), "发言日榜（" + monthDay(now) + "）", r.statsOn(c));
             return true;
         }},
        {"昨日发言", Match::Whole, [](Rankings& r, const CommandContext& c, std::string_view) {
             const std::tm now = localNow(r.eng_);
             r.replyRank(c.event, Dimension::Daily, dayKeyBefore(now, 1), "昨日发言（" + monthDayBefore(now, 1) + "）",
                         r.statsOn(c));
             return true;
         }},
        {"发言月榜", Match::Whole, [](Rankings& r, const CommandContext& c, std::string_view) {
             const std::tm now = localNow(r.eng_);
             r.replyRank(c.event, Dimension::Monthly, monthKey(now), "发言月榜（" + monthKey(now) + "）", r.statsOn(c));
             return true;
         }},
        {"发言年榜", Match::Whole, [](Rankings& r, const CommandContext& c, std::string_view) {
             const std::tm now = localNow(r.eng_);
             r.replyRank(c.event, Dimension::Yearly, yearKey(now), "发言年榜（" + yearKey(now) + "）", r.statsOn(c));
             return true;
         }},
        {"自身发言", Match::Whole, [](Rankings& r, const CommandContext& c, std::string_view) { return r.ownCounts(c); }},
    };
    return group::runRoutes(kRoutes, *this, c);
}

bool Rankings::statsOn(const group::CommandContext& c) const { return c.group && c.group->stats_on; }

// "自身发言".
bool Rankings::ownCounts(const group::CommandContext& c) {
    const std::tm now = localNow(eng_);
    const Event& e = c.event;
    StatsStore& s = *ctx_.stats;
    c.reply(fmt::format("你的发言统计\n今日：{} 条\n本月：{} 条\n本年：{} 条{}",
                        s.userCount(e.group_id, Dimension::Daily, dayKey(now), e.user_id),
                        s.userCount(e.group_id, Dimension::Monthly, monthKey(now), e.user_id),
                        s.userCount(e.group_id, Dimension::Yearly, yearKey(now), e.user_id),
                        statsOn(c) ? std::string_view() : kStatsOffNote));
    return true;
}

bool Rankings::handleInviteCmd(const group::CommandContext& c) {
    if (group::handleSwitch(eng_, c.event, c.group, c.text, inviteSwitches())) return true;
    // The commands in the order they are recognised; the first whose word matches decides.
    static constexpr group::CommandRoute<Rankings> kRoutes[] = {
        {"我的邀请", Match::Whole, [](Rankings& r, const CommandContext& c, std::string_view) {
             c.reply(fmt::format("你的邀请统计\n累计邀请：{} 人{}", r.ctx_.invites->countOf(c.groupId(), c.event.user_id),
                                 r.invitesOn(c) ? std::string_view() : kInvitesOffNote));
             return true;
         }},
        {"查邀请", Match::Prefix, [](Rankings& r, const CommandContext& c, std::string_view arg) {
             auto who = group::parseAt(arg);
             if (!who) return false;
             c.reply(fmt::format("{} 的邀请统计\n累计邀请：{} 人", *who, r.ctx_.invites->countOf(c.groupId(), *who)));
             return true;
         }},
        {"清空邀请", Match::Prefix, [](Rankings& r, const CommandContext& c, std::string_view arg) {
             auto who = group::parseAt(arg);
             if (!who) return false;
             if (!group::requireOwner(r.eng_, c.event)) return true;
             const int64_t before = r.ctx_.invites->clear(c.groupId(), *who);
             c.reply(fmt::format("已清空 {} 的邀请记录（原累计 {} 人）", *who, before));
             return true;
         }},
        {"邀请排行", Match::Whole, [](Rankings& r, const CommandContext& c, std::string_view) {
             r.replyInviteRank(c.event, r.invitesOn(c));
             return true;
         }},
    };
    return group::runRoutes(kRoutes, *this, c);
}

bool Rankings::invitesOn(const group::CommandContext& c) const { return c.group && c.group->invite_on; }

void Rankings::replyRank(const Event& e, Dimension dim, const std::string& key, const std::string& title, bool on) {
    Board b{title, ctx_.stats->topN(e.group_id, dim, key, kBoardSize), {}, false};
    if (b.items.empty()) {
        // Nothing counted because counting is off: say so, and how to switch it on.
        eng_.reply(e, on ? title + "\n暂无数据" : std::string(kStatsOff));
        return;
    }
    for (const auto& it : b.items) b.names.push_back(ctx_.stats->nickOf(e.group_id, it.UID));
    sendBoard(e, std::move(b));
}

void Rankings::replyInviteRank(const Event& e, bool on) {
    Board b{"邀请排行", ctx_.invites->topN(e.group_id, kBoardSize), {}, true};
    if (b.items.empty()) {
        eng_.reply(e, on ? std::string("邀请排行\n暂无数据") : std::string(kInvitesOff));
        return;
    }
    for (const auto& it : b.items) {
        std::string n = ctx_.invites->nickCached(e.group_id, it.UID);
        b.names.push_back(n.empty() ? ctx_.stats->nickOf(e.group_id, it.UID) : n);
    }
    sendBoard(e, std::move(b));
}

void Rankings::sendBoard(const Event& e, Board b) {
    const std::string_view tag = b.invites ? "[邀请]" : "[统计]";
    auto sendText = [this, group = e.group_id, tag](const Board& board) {
        eng_.sendRecalled(group, {onebot::textSeg(rankingText(board.title, board.items, board.names, board.invites))},
                          tag, board.invites ? "发送排行失败" : "发送榜单失败");
    };
    auto gc = eng_.groups().find(e.group_id);
    if (!gc || gc->reply_mode != "image") return sendText(b);

    // The card waits for avatar downloads: it is drawn in a task, never on the event worker.
    auto board = std::make_shared<const Board>(std::move(b));
    const bool spawned = scope_.spawn("ranking-card", [this, group = e.group_id, board, tag, sendText] {
        const Board& b = *board;
        const std::size_t n = b.items.size();
        // One download per entry, all at once; the card waits for them, each bounded by the
        // avatar time-out (and the whole wait by a margin above it, should a task be dropped).
        struct Join {
            std::mutex mu;
            std::condition_variable cv;
            std::size_t left = 0;
            std::vector<render::AvatarPtr> avatars;
        };
        auto join = std::make_shared<Join>();
        join->left = n;
        join->avatars.resize(n);
        auto cache = ctx_.avatars;
        for (std::size_t i = 0; i < n; ++i) {
            auto fetch = [join, cache, i, uid = b.items[i].UID] {
                auto a = cache->fetchAvatar(uid);
                std::lock_guard lock(join->mu);
                join->avatars[i] = std::move(a);
                if (--join->left == 0) join->cv.notify_all();
            };
            if (!scope_.spawn("avatar", fetch)) fetch();
        }
        std::vector<render::AvatarPtr> avatars;
        {
            std::unique_lock lock(join->mu);
            join->cv.wait_for(lock, std::chrono::seconds(10), [&] { return join->left == 0; });
            avatars = join->avatars;
        }
        std::vector<Image> images(n);
        render::RankCardInput in{b.title, b.invites ? " 人" : " 条", {}};
        for (std::size_t i = 0; i < n; ++i) {
            if (avatars[i]) images[i] = avatars[i]->image();
            in.entries.push_back({b.items[i].UID, b.items[i].Count, b.names[i], avatars[i] ? &images[i] : nullptr});
        }
        auto font = ctx_.font();
        auto jpeg = render::renderRankImage(font.get(), in);
        if (!jpeg) {
            logErr(tag, "{} 群 {}: {}", b.invites ? "渲染排行图片失败" : "渲染榜单图片失败", group, jpeg.error());
            return sendText(b);
        }
        auto sent = sendImageRecalled(eng_, group, *jpeg);
        if (!sent) {
            logErr(tag, "{} 群 {}: {}", b.invites ? "发送排行图片失败" : "发送榜单图片失败", group, sent.error());
            sendText(b);
        }
    });
    if (!spawned) sendText(*board);
}

void Rankings::resolveInviteNick(int64_t group, int64_t user) {
    auto invites = ctx_.invites;
    eng_.link().calls().callAsync("get_stranger_info", OrderedJson{{"user_id", user}}, std::chrono::seconds(6),
                          [invites, group, user](Result<Json> r) {
                              if (!r || !r->is_object()) return;
                              auto it = r->find("nickname");
                              if (it == r->end() || !it->is_string()) return;
                              const std::string nick = it->get<std::string>();
                              if (!nick.empty()) invites->setNick(group, user, nick);
                          });
}

}  // namespace orvinex::engage
