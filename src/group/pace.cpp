#include "group/pace.hpp"

#include "core/log.hpp"

namespace orvinex::group {

using core::logLine;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

namespace {
constexpr auto kStreakWindow = 60s;     // three failures within this pause the sends
constexpr int64_t kFirstPauseMinutes = 5, kLongestPauseMinutes = 60;
constexpr std::size_t kMarkSweep = 8192;

// Marks: which actions were taken or are on their way, by target.
enum MarkKind { kRecallMark, kMuteMark, kKickMark };

microseconds perSecond(int64_t n) { return microseconds(1'000'000 / std::max<int64_t>(n, 1)); }

// Counts one item under its lane.
void countLane(PaceCounts& counts, Lane lane) {
    switch (lane) {
        case Lane::Recall: ++counts.recalls; break;
        case Lane::Punish: ++counts.punish; break;
        case Lane::Manage: ++counts.manage; break;
        default: ++counts.sends; break;
    }
}
}  // namespace

Lane laneOf(ActKind kind) {
    switch (kind) {
        case ActKind::Recall:
        case ActKind::OwnRecall: return Lane::Recall;
        case ActKind::Mute:
        case ActKind::Unmute:
        case ActKind::WholeMute:
        case ActKind::WholeUnmute:
        case ActKind::Kick: return Lane::Punish;
        case ActKind::Card:
        case ActKind::JoinRequest: return Lane::Manage;
    }
    return Lane::Manage;
}

// Those who asked for an action that was already on its way.
struct Pacer::Twins {
    std::vector<ApiDone> dones;
};

std::size_t Pacer::KeyHash::operator()(const Key& k) const noexcept {
    std::size_t h = std::hash<int64_t>{}(k.target);
    h ^= std::hash<int64_t>{}(k.group) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h ^ static_cast<std::size_t>(k.kind);
}

microseconds Pacer::Bucket::take(platform::TimePoint now, microseconds period, int64_t burst) {
    const platform::TimePoint start = std::max(tat, now);
    const auto allowance = period * (std::max<int64_t>(burst, 1) - 1);
    const auto ahead = duration_cast<microseconds>(start - now);
    if (ahead > allowance) return ahead - allowance;
    tat = start + period;
    return 0us;
}

microseconds Pacer::Window::wait(platform::TimePoint now, microseconds window, int64_t n) {
    while (!at.empty() && at.front() + window <= now) at.pop_front();
    if (static_cast<int64_t>(at.size()) < n) return 0us;
    return duration_cast<microseconds>(at.front() + window - now);
}

Pacer::Pacer(platform::TaskScope& scope, std::function<core::PaceConfig()> budgets, IssueAct issueAct,
             IssueSend issueSend, OnPause onPause)
    : scope_(scope),
      budgets_(std::move(budgets)),
      issueAct_(std::move(issueAct)),
      issueSend_(std::move(issueSend)),
      onPause_(std::move(onPause)) {}

Pacer::~Pacer() = default;

void Pacer::later(std::function<void()> fn) {
    if (!scope_.spawn("pace-done", fn)) fn();
}

void Pacer::finish(Item& item, Result<Json> r, bool counted) {
    std::vector<ApiDone> others;
    {
        std::lock_guard lock(mu_);
        if (item.mark) {
            auto it = marks_.find(Key{*item.mark, item.act.group, item.act.kind == ActKind::Recall ? item.act.messageId
                                                                                                : item.act.user});
            if (it != marks_.end() && it->second.pending == item.twins) {
                if (r) it->second = Mark{scope_.clock().now(), item.act.seconds, nullptr};
                else marks_.erase(it);
            }
        }
        if (item.twins) others.swap(item.twins->dones);
    }
    if (counted) outcome(r.has_value(), r ? std::string() : r.error().message(), false);
    for (auto& d : others)
        if (d) d(r);
    if (item.done) item.done(std::move(r));
}

void Pacer::act(Act a, ApiDone done) {
    std::optional<Key> key;
    switch (a.kind) {
        case ActKind::Recall: key = Key{kRecallMark, a.group, a.messageId}; break;
        case ActKind::Mute: key = Key{kMuteMark, a.group, a.user}; break;
        case ActKind::Kick: key = Key{kKickMark, a.group, a.user}; break;
        default: break;
    }
    std::shared_ptr<Twins> twins;
    {
        std::unique_lock lock(mu_);
        if (drained_) {
            lock.unlock();
            logLine("[节流]", "程序退出中，未执行{} 群 {}", actKindText(a.kind), a.group);
            if (done) done(fail("程序退出，未执行"));
            return;
        }
        const auto now = scope_.clock().now();
        if (a.kind == ActKind::Unmute) marks_.erase(Key{kMuteMark, a.group, a.user});
        if (key) {
            auto it = marks_.find(*key);
            if (it != marks_.end()) {
                Mark& m = it->second;
                const auto memory = std::chrono::seconds(budgets_().repeat_memory_seconds);
                const bool recent = m.pending || a.kind == ActKind::Recall || (memory > 0s && now - m.at <= memory);
                const bool covers = recent && (a.kind != ActKind::Mute || m.seconds >= a.seconds);
                if (covers) {
                    ++waited_.collapsed;
                    ++issued_.collapsed;
                    if (m.pending) {
                        m.pending->dones.push_back(std::move(done));
                        return;
                    }
                    lock.unlock();
                    if (done) later([done = std::move(done)] { done(Json()); });
                    return;
                }
            }
            twins = std::make_shared<Twins>();
            marks_[*key] = Mark{now, a.seconds, twins};
            if (marks_.size() > sweepAt_) pruneMarks(now);
        }
    }
    Item item;
    item.lane = laneOf(a.kind);
    item.done = std::move(done);
    item.twins = std::move(twins);
    if (key) item.mark = key->kind;
    item.act = std::move(a);
    enqueue(std::move(item));
}

void Pacer::sendVia(int64_t group, std::function<void(SendDone)> turn, SendDone refused) {
    if (isDrained()) {
        if (refused) refused(fail("程序退出，未发送"));
        return;
    }
    Item item = sayItem(group, std::move(refused));
    item.via = std::move(turn);
    enqueue(std::move(item));
}

void Pacer::send(int64_t group, onebot::Message segments, SendDone done) {
    if (isDrained()) {
        logLine("[节流]", "程序退出中，未发送 群 {} 的消息", group);
        if (done) done(fail("程序退出，未发送"));
        return;
    }
    Item item = sayItem(group, std::move(done));
    item.segments = std::move(segments);
    enqueue(std::move(item));
}

bool Pacer::isDrained() const {
    std::lock_guard lock(mu_);
    return drained_;
}

Pacer::Item Pacer::sayItem(int64_t group, SendDone done) {
    Item item;
    item.lane = Lane::Say;
    item.group = group;
    item.sendDone = std::move(done);
    return item;
}

void Pacer::enqueue(Item item) {
    {
        std::lock_guard lock(mu_);
        item.seq = ++seq_;
        ++queued_;
        if (item.lane == Lane::Say) {
            sends_[item.group].push_back(std::move(item));
        } else {
            auto& lane = lanes_[static_cast<int>(item.lane)];
            // The whole-group mute goes ahead of the members' mutes.
            const bool first = item.act.kind == ActKind::WholeMute || item.act.kind == ActKind::WholeUnmute;
            if (first) lane.push_front(std::move(item));
            else lane.push_back(std::move(item));
        }
    }
    pump();
}

void Pacer::pruneMarks(platform::TimePoint now) {
    for (auto it = marks_.begin(); it != marks_.end();) {
        if (!it->second.pending && now - it->second.at > 10min) it = marks_.erase(it);
        else ++it;
    }
    // The next sweep when the marks have doubled again: each costs a pass, amortised.
    sweepAt_ = std::max(kMarkSweep, marks_.size() * 2);
}

void Pacer::pump() {
    Round round;
    std::string burstLine;
    {
        std::lock_guard lock(mu_);
        if (queued_ == 0) return;
        const core::PaceConfig cfg = budgets_();
        const auto now = scope_.clock().now();
        takeActs(cfg, now, round);
        if (now < pauseUntil_) {
            for (auto& [group, q] : sends_)
                for (auto& item : q) round.refused.push_back(std::move(item));
            sends_.clear();
        }
        takeSends(cfg, now, round);
        queued_ -= round.ready.size() + round.refused.size();
        for (const Item& item : round.ready) countLane(issued_, item.lane);
        burstLine = noteBurst(now);
        if (round.wake) armWake(now, *round.wake);
        if (!round.refused.empty()) refusedInPause_ += static_cast<int64_t>(round.refused.size());
    }
    if (!burstLine.empty()) logLine("[节流]", "{}", burstLine);
    if (!round.refused.empty()) logLine("[节流]", "发言暂停中，{} 条消息未发送", round.refused.size());
    for (auto& item : round.refused)
        if (item.sendDone) item.sendDone(fail("发言暂停中（账号风控）"));
    hand(std::move(round.ready));
}

void Pacer::Round::wakeIn(microseconds d) {
    if (!wake || d < *wake) wake = d;
}

void Pacer::takeActs(const core::PaceConfig& cfg, platform::TimePoint now, Round& round) {
    auto drainLane = [&](std::deque<Item>& lane, auto&& admit) {
        while (!lane.empty()) {
            const microseconds w = admit(lane.front());
            if (w > 0us) {
                round.wakeIn(w);
                break;
            }
            round.ready.push_back(std::move(lane.front()));
            lane.pop_front();
        }
    };
    drainLane(lanes_[0], [&](const Item&) {
        return recallBucket_.take(now, perSecond(cfg.recalls_per_second), cfg.recalls_per_second);
    });
    const microseconds punishPeriod = milliseconds(cfg.punish_interval_ms);
    drainLane(lanes_[1], [&](const Item&) {
        const microseconds day = punishDay_.wait(now, 24h, cfg.punish_per_day);
        if (day > 0us) return day;
        const microseconds w = punishBucket_.take(now, punishPeriod, cfg.punish_burst);
        if (w == 0us) punishDay_.at.push_back(now);
        return w;
    });
    drainLane(lanes_[2], [&](const Item&) { return manageBucket_.take(now, punishPeriod, cfg.punish_burst); });
}

void Pacer::takeSends(const core::PaceConfig& cfg, platform::TimePoint now, Round& round) {
    // The oldest whose group has budget, while the account has budget.
    const microseconds window = std::chrono::seconds(cfg.send_window_seconds);
    const microseconds groupPeriod = perSecond(cfg.group_sends_per_second);
    while (!sends_.empty()) {
        const microseconds all = sendWindow_.wait(now, window, cfg.sends_per_window);
        if (all > 0us) {
            round.wakeIn(all);
            break;
        }
        std::deque<Item>* pick = nullptr;
        for (auto& [group, q] : sends_) {
            Bucket probe = groupBuckets_[group];
            const microseconds w = probe.take(now, groupPeriod, cfg.group_send_burst);
            if (w > 0us) {
                round.wakeIn(w);
                continue;
            }
            if (!pick || q.front().seq < pick->front().seq) pick = &q;
        }
        if (!pick) break;
        const int64_t group = pick->front().group;
        (void)groupBuckets_[group].take(now, groupPeriod, cfg.group_send_burst);
        sendWindow_.at.push_back(now);
        round.ready.push_back(std::move(pick->front()));
        pick->pop_front();
        if (pick->empty()) sends_.erase(group);
    }
}

std::string Pacer::noteBurst(platform::TimePoint now) {
    // What is left waits: count it for the burst's line.
    if (queued_ > 0) {
        if (!inBurst_) {
            inBurst_ = true;
            burstStart_ = now;
            waited_ = PaceCounts{};
        }
        waited_.recalls = std::max<int64_t>(waited_.recalls, static_cast<int64_t>(lanes_[0].size()));
        waited_.punish = std::max<int64_t>(waited_.punish, static_cast<int64_t>(lanes_[1].size()));
        waited_.manage = std::max<int64_t>(waited_.manage, static_cast<int64_t>(lanes_[2].size()));
        int64_t says = 0;
        for (auto& [g, q] : sends_) says += static_cast<int64_t>(q.size());
        waited_.sends = std::max<int64_t>(waited_.sends, says);
        return {};
    }
    if (!inBurst_) return {};
    inBurst_ = false;
    const double secs = std::chrono::duration<double>(now - burstStart_).count();
    emptied_.notify_all();
    return fmt::format("排队最多 撤回 {} 项，禁言踢出 {} 项，名片与入群审核 {} 项，发言 {} 条；合并重复 {} 项；"
                       "{:.1f} 秒内全部发出",
                       waited_.recalls, waited_.punish, waited_.manage, waited_.sends, waited_.collapsed, secs);
}

void Pacer::armWake(platform::TimePoint now, microseconds wake) {
    const auto due = now + wake;
    if (armedAt_ && due >= *armedAt_ && *armedAt_ > now) return;
    armedAt_ = due;
    const auto delay = std::chrono::ceil<milliseconds>(wake);
    scope_.after(std::max(delay, 1ms), "pace", [this] {
        {
            std::lock_guard l(mu_);
            if (armedAt_ && *armedAt_ <= scope_.clock().now()) armedAt_.reset();
        }
        pump();
    });
}

void Pacer::hand(std::vector<Item> ready) {
    for (auto& item : ready) {
        if (item.lane == Lane::Say) {
            if (item.via) {
                item.via([this](Result<int64_t> r) { outcome(r.has_value(), r ? std::string() : r.error().message(), true); });
                continue;
            }
            issueSend_(item.group, std::move(item.segments), [this, done = std::move(item.sendDone)](Result<int64_t> r) {
                outcome(r.has_value(), r ? std::string() : r.error().message(), true);
                if (done) done(std::move(r));
            });
            continue;
        }
        auto held = std::make_shared<Item>(std::move(item));
        issueAct_(held->act, [this, held](Result<Json> r) { finish(*held, std::move(r), true); });
    }
}

void Pacer::outcome(bool ok, const std::string& error, bool wasSend) {
    std::string pausedFor;
    int64_t minutes = 0;
    bool resumed = false;
    {
        std::lock_guard lock(mu_);
        const auto now = scope_.clock().now();
        if (ok) {
            streak_ = 0;
            if (wasSend && pauseMinutes_ > 0) {
                pauseMinutes_ = 0;
                pauseUntil_ = {};
                resumed = true;
            }
        } else {
            if (streak_ > 0 && error == streakError_ && now - streakStart_ <= kStreakWindow) {
                ++streak_;
            } else {
                streak_ = 1;
                streakError_ = error;
                streakStart_ = now;
            }
            if (streak_ >= budgets_().failures_to_pause && now >= pauseUntil_) {
                streak_ = 0;
                pauseMinutes_ = pauseMinutes_ == 0 ? kFirstPauseMinutes : std::min(pauseMinutes_ * 2, kLongestPauseMinutes);
                pauseUntil_ = now + std::chrono::minutes(pauseMinutes_);
                minutes = pauseMinutes_;
                pausedFor = error;
            }
        }
    }
    if (resumed) logLine("[节流]", "发送成功，发言恢复");
    if (minutes > 0) {
        logLine("[节流]", "连续失败（{}），暂停发言 {} 分钟", pausedFor, minutes);
        if (onPause_) onPause_(pausedFor, minutes);
    }
}

void Pacer::drain() {
    std::unique_lock lock(mu_);
    if (drained_) return;
    draining_ = true;
    if (!scope_.clock().isVirtual()) {
        const auto bound = milliseconds(budgets_().shutdown_wait_ms);
        emptied_.wait_for(lock, bound, [&] { return queued_ == 0; });
    }
    drained_ = true;
    std::vector<Item> left;
    PaceCounts counts;
    for (int i = 0; i < 3; ++i) {
        for (auto& item : lanes_[i]) left.push_back(std::move(item));
        lanes_[i].clear();
    }
    for (auto& [g, q] : sends_)
        for (auto& item : q) left.push_back(std::move(item));
    sends_.clear();
    queued_ = 0;
    lock.unlock();
    for (const Item& item : left) countLane(counts, item.lane);
    if (!left.empty())
        logLine("[节流]", "退出时 {} 项未执行：撤回 {}，禁言踢出 {}，名片与入群审核 {}，发言 {}", counts.total(),
                counts.recalls, counts.punish, counts.manage, counts.sends);
    for (auto& item : left) {
        if (item.lane == Lane::Say) {
            if (item.sendDone) item.sendDone(fail("程序退出，未发送"));
        } else {
            finish(item, fail("程序退出，未执行"), false);
        }
    }
}

std::size_t Pacer::queued() const {
    std::lock_guard lock(mu_);
    return queued_;
}

bool Pacer::sendsPaused() const {
    std::lock_guard lock(mu_);
    return scope_.clock().now() < pauseUntil_;
}

PaceCounts Pacer::issued() const {
    std::lock_guard lock(mu_);
    return issued_;
}

}  // namespace orvinex::group
