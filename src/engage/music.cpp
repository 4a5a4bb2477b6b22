#include "engage/music.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "core/log.hpp"
#include "group/pipeline.hpp"
#include "group/rights.hpp"
#include "group/setting_cmd.hpp"

namespace orvinex::engage {

using core::GroupCfg;
using core::logLine;
using group::requireOwner;

namespace {

constexpr std::string_view kBusy = "点歌请求过多，请稍后再试";
constexpr std::size_t kLyricLines = 20;

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A non-negative decimal typed by a member; values too large for 64 bits read as the largest.
std::optional<int64_t> parseCount(std::string_view s) {
    if (!allDigits(s)) return std::nullopt;
    return parseInt64(s).value_or(std::numeric_limits<int64_t>::max());
}

std::string trimTrailingNewlines(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

// ---- state ----

std::string MusicState::selKey(int64_t group, int64_t user) { return fmt::format("{}_{}", group, user); }

void MusicState::setSel(int64_t group, int64_t user, std::vector<MusicSong> hits, int64_t now) {
    std::lock_guard lock(mu_);
    std::erase_if(sels_, [now](const auto& kv) { return now > kv.second.expires; });
    sels_[selKey(group, user)] = Sel{std::move(hits), now + kMusicSelSeconds};
}

std::optional<std::vector<MusicSong>> MusicState::getSel(int64_t group, int64_t user, int64_t now) const {
    std::lock_guard lock(mu_);
    auto it = sels_.find(selKey(group, user));
    if (it == sels_.end() || now > it->second.expires) return std::nullopt;
    return it->second.hits;
}

void MusicState::delSel(int64_t group, int64_t user) {
    std::lock_guard lock(mu_);
    sels_.erase(selKey(group, user));
}

int64_t MusicState::remainLocked(int64_t group, int64_t cool, int64_t now) const {
    auto it = cool_.find(group);
    if (cool <= 0 || it == cool_.end()) return 0;
    const int64_t passed = now - it->second;
    if (passed < 0 || passed >= cool) return 0;
    return cool - passed;
}

int64_t MusicState::coolRemain(int64_t group, int64_t cool, int64_t now) const {
    std::lock_guard lock(mu_);
    return remainLocked(group, cool, now);
}

void MusicState::markCool(int64_t group, int64_t now) {
    std::lock_guard lock(mu_);
    cool_[group] = now;
}

int64_t MusicState::takeCool(int64_t group, int64_t cool, int64_t now, CoolTicket& ticket) {
    std::lock_guard lock(mu_);
    if (int64_t left = remainLocked(group, cool, now); left > 0) return left;
    ticket.taken = true;
    ticket.group = group;
    ticket.mark = now;
    if (auto it = cool_.find(group); it != cool_.end()) ticket.previous = it->second;
    cool_[group] = now;
    return 0;
}

void MusicState::releaseCool(const CoolTicket& ticket) {
    if (!ticket.taken) return;
    std::lock_guard lock(mu_);
    auto it = cool_.find(ticket.group);
    if (it == cool_.end() || it->second != ticket.mark) return;
    if (ticket.previous) it->second = *ticket.previous;
    else cool_.erase(it);
}

// ---- bounded jobs ----

bool MusicJobs::submit(int64_t group, std::string name, std::function<void()> fn) {
    {
        std::lock_guard lock(mu_);
        if (queue_.size() >= opts_.queued) return false;
        queue_.push_back(Job{group, std::move(name), std::move(fn)});
    }
    pump();
    return true;
}

std::size_t MusicJobs::running() const {
    std::lock_guard lock(mu_);
    return total_;
}

void MusicJobs::pump() {
    std::vector<Job> ready;
    {
        std::lock_guard lock(mu_);
        for (auto it = queue_.begin(); it != queue_.end() && total_ < opts_.total;) {
            if (perGroup_[it->group] >= opts_.perGroup) {
                ++it;
                continue;
            }
            ++perGroup_[it->group];
            ++total_;
            ready.push_back(std::move(*it));
            it = queue_.erase(it);
        }
    }
    for (auto& job : ready) {
        const int64_t group = job.group;
        auto fn = std::move(job.fn);
        const bool started = scope_.spawn(job.name, [this, group, fn = std::move(fn)] {
            struct Done {
                MusicJobs* jobs;
                int64_t group;
                ~Done() { jobs->finished(group); }
            } done{this, group};
            fn();
        });
        if (!started) finished(group);
    }
}

void MusicJobs::finished(int64_t group) {
    {
        std::lock_guard lock(mu_);
        if (auto it = perGroup_.find(group); it != perGroup_.end() && --it->second == 0) perGroup_.erase(it);
        --total_;
        if (scope_.stopping()) {
            queue_.clear();
            return;
        }
    }
    pump();
}

// ---- the feature ----

Music::Music(Engine& eng, MusicOptions options)
    : eng_(eng),
      opts_(options),
      scope_("点歌", eng.clock()),
      api_([&eng] { return eng.config().get(); },
           [&eng](int64_t group, onebot::Message m) { return eng.sendGroupWait(group, std::move(m)); }, options.timeout),
      jobs_(scope_, opts_) {}

Music::~Music() { Stop(); }

void Music::Stop() { scope_.Stop(); }

int64_t Music::now() const { return eng_.clock().unixSeconds(); }

bool Music::passCooldown(const Event& e, const GroupCfgPtr& gc, MusicState::CoolTicket& ticket) {
    const int64_t cool = core::effectiveValue(*gc, &GroupCfg::music_cool);
    if (cool <= 0 || group::isOwnerOrMaster(eng_, e)) return true;
    // Checked and marked in one step, so requests arriving together cannot all pass.
    if (int64_t left = state_.takeCool(e.group_id, cool, now(), ticket); left > 0) {
        eng_.reply(e, fmt::format("点歌冷却中，请 {} 秒后再试", left));
        return false;
    }
    return true;
}

void Music::start(const Event& e, std::string name, std::function<void()> fn, const MusicState::CoolTicket& ticket) {
    if (jobs_.submit(e.group_id, std::move(name), std::move(fn))) return;
    state_.releaseCool(ticket);
    eng_.reply(e, std::string(kBusy));
}

void Music::musicPlay(const Event& e, const std::string& name, const MusicState::CoolTicket& ticket) {
    auto hits = api_.musicAPISearch(name, 10);
    if (!hits || hits->empty()) {
        state_.releaseCool(ticket);
        eng_.reply(e, hits ? "没有找到「" + name + "」相关歌曲" : "点歌失败：" + hits.error().message());
        return;
    }
    const MusicSong first = hits->front();
    state_.setSel(e.group_id, e.user_id, std::move(*hits), now());
    state_.markCool(e.group_id, now());
    if (auto sent = api_.musicAPISendCard(e.group_id, first); !sent) {
        eng_.reply(e, "点歌失败：" + sent.error().message());
        return;
    }
    logLine("[指令]", "群 {} 用户 {} 点歌 {} - {} (id {})", e.group_id, e.user_id, first.Name, first.Artist, first.Mid);
}

void Music::musicList(const Event& e, const std::string& name, const MusicState::CoolTicket& ticket) {
    auto hits = api_.musicAPISearch(name, 10);
    if (!hits || hits->empty()) {
        state_.releaseCool(ticket);
        eng_.reply(e, hits ? "没有找到「" + name + "」相关歌曲" : "点歌失败：" + hits.error().message());
        return;
    }
    std::string out = fmt::format("找到 {} 首歌，60秒内回复「序号」或「选歌 序号」点播：\n-\n", hits->size());
    for (std::size_t i = 0; i < hits->size(); ++i)
        out += fmt::format("{}. {} - {}\n", i + 1, (*hits)[i].Name, (*hits)[i].Artist);
    state_.setSel(e.group_id, e.user_id, std::move(*hits), now());
    state_.markCool(e.group_id, now());
    eng_.reply(e, trimTrailingNewlines(out));
}

void Music::musicPick(const Event& e, int64_t n) {
    auto sel = state_.getSel(e.group_id, e.user_id, now());
    if (!sel) {
        eng_.reply(e, "暂无可选歌曲，发送「选歌 歌名」获取候选列表");
        return;
    }
    if (n < 1 || static_cast<uint64_t>(n) > sel->size()) {
        eng_.reply(e, fmt::format("序号超出范围，当前共 {} 首", sel->size()));
        return;
    }
    const MusicSong song = (*sel)[n - 1];
    if (auto sent = api_.musicAPISendCard(e.group_id, song); !sent) {
        eng_.reply(e, "点歌失败：" + sent.error().message());
        return;
    }
    state_.delSel(e.group_id, e.user_id);
    logLine("[指令]", "群 {} 用户 {} 选歌 {} - {} (id {})", e.group_id, e.user_id, song.Name, song.Artist, song.Mid);
}

void Music::musicLyric(const Event& e, const std::string& name) {
    auto hits = api_.musicAPISearch(name, 1);
    if (!hits) {
        eng_.reply(e, "歌词查询失败：" + hits.error().message());
        return;
    }
    if (hits->empty()) {
        eng_.reply(e, "没有找到「" + name + "」相关歌曲");
        return;
    }
    const MusicSong& song = hits->front();
    auto lyric = api_.musicAPILyric(song);
    if (!lyric) {
        eng_.reply(e, "歌词获取失败：" + lyric.error().message());
        return;
    }
    if (trim(*lyric).empty()) {
        eng_.reply(e, "《" + name + "》暂无歌词");
        return;
    }
    std::vector<std::string> lines = splitAny(trimTrailingNewlines(*lyric), {"\n"});
    for (auto& l : lines)
        if (!l.empty() && l.back() == '\r') l.pop_back();
    std::string out = fmt::format("歌词 · {} - {}\n-\n", song.Name, song.Artist);
    for (std::size_t i = 0; i < lines.size() && i < kLyricLines; ++i) out += lines[i] + "\n";
    if (lines.size() > kLyricLines) out += fmt::format("……共 {} 行", lines.size());
    eng_.reply(e, trimTrailingNewlines(out));
}

namespace {
using group::CommandContext;
using group::Match;
}  // namespace

// "开本群点歌" / "关本群点歌".
bool Music::switchCmd(const group::CommandContext& c, bool want) {
    if (!requireOwner(eng_, c.event)) return true;
    group::saveCfg(eng_, c.event, [&](GroupCfg& g) { g.music_on = want; },
                   want ? "已开启本群点歌，发送「点歌 歌名」试试吧～" : "已关闭本群点歌");
    return true;
}

// "设置点歌冷却秒数".
bool Music::setCooldown(const group::CommandContext& c, std::string_view rest) {
    if (requireOwner(eng_, c.event)) group::setNumber(eng_, c.event, &GroupCfg::music_cool, rest);
    return true;
}

// The member-facing actions; with the switch off they are swallowed silently (masters may
// still use them).
bool Music::gateOpen(const group::CommandContext& c) { return c.group->music_on || group::isMaster(eng_, c.event); }

// "查看歌词歌名".
bool Music::lyricCmd(const group::CommandContext& c, std::string_view rest) {
    const std::string name = trim(rest);
    if (name.empty()) return false;
    if (!gateOpen(c)) return true;
    start(c.event, "查看歌词", [this, e = c.event, name] { musicLyric(e, name); }, {});
    return true;
}

// "选歌N" picks from the sender's selection; "选歌歌名" lists the songs found.
bool Music::pickCmd(const group::CommandContext& c, std::string_view rest) {
    const Event& e = c.event;
    const std::string arg = trim(rest);
    if (arg.empty()) return false;
    if (!gateOpen(c)) return true;
    if (auto n = parseCount(arg); n && *n > 0) {
        start(e, "选歌", [this, e, n = *n] { musicPick(e, n); }, {});
        return true;
    }
    MusicState::CoolTicket ticket;
    if (!passCooldown(e, c.group, ticket)) return true;
    start(e, "选歌列表", [this, e, arg, ticket] { musicList(e, arg, ticket); }, ticket);
    return true;
}

// "点歌歌名".
bool Music::playCmd(const group::CommandContext& c, std::string_view rest) {
    const Event& e = c.event;
    const std::string name = trim(rest);
    if (name.empty()) return false;
    if (!gateOpen(c)) return true;
    MusicState::CoolTicket ticket;
    if (!passCooldown(e, c.group, ticket)) return true;
    start(e, "点歌", [this, e, name, ticket] { musicPlay(e, name, ticket); }, ticket);
    return true;
}

// A bare number of one or two digits picks from the sender's live selection.
bool Music::pickByNumber(const group::CommandContext& c) {
    const Event& e = c.event;
    if (c.text.size() > 2 || !allDigits(c.text)) return false;
    const int64_t n = *parseInt64(c.text);
    if (n < 1 || !state_.getSel(e.group_id, e.user_id, now())) return false;
    if (!gateOpen(c)) return true;
    start(e, "选歌", [this, e, n] { musicPick(e, n); }, {});
    return true;
}

bool Music::handleMusicCmd(const group::CommandContext& c) {
    // The commands in the order they are recognised; the first whose word matches decides.
    static constexpr group::CommandRoute<Music> kRoutes[] = {
        {"开本群点歌", Match::Whole, [](Music& m, const CommandContext& c, std::string_view) { return m.switchCmd(c, true); }},
        {"关本群点歌", Match::Whole, [](Music& m, const CommandContext& c, std::string_view) { return m.switchCmd(c, false); }},
        {"设置点歌冷却", Match::Prefix, [](Music& m, const CommandContext& c, std::string_view a) { return m.setCooldown(c, a); }},
        {"查看歌词", Match::Prefix, [](Music& m, const CommandContext& c, std::string_view a) { return m.lyricCmd(c, a); }},
        {"选歌", Match::Prefix, [](Music& m, const CommandContext& c, std::string_view a) { return m.pickCmd(c, a); }},
        {"点歌", Match::Prefix, [](Music& m, const CommandContext& c, std::string_view a) { return m.playCmd(c, a); }},
    };
    return group::runRoutes(kRoutes, *this, c) || pickByNumber(c);
}

void Music::wire(group::Registry& reg) {
    reg.route(group::Route::Music, name(), [this](const group::CommandContext& c) { return handleMusicCmd(c); });
}

}  // namespace orvinex::engage
