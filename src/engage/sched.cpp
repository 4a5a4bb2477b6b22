#include "engage/sched.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "core/log.hpp"
#include "group/pipeline.hpp"
#include "group/rights.hpp"
#include "group/word_commands.hpp"

namespace orvinex::engage {

using namespace std::chrono_literals;
using core::GroupCfg;
using core::LoopTask;
using core::logErr;
using core::logLine;
using core::SchedTask;
using group::fmtDur;
using group::requireOwner;

namespace {

// a + b without overflow (both non-negative in practice).
int64_t addSat(int64_t a, int64_t b) {
    // The test subtracts on the side of the maximum, so it cannot overflow itself. With a five
    // below the maximum and b = 10, a is greater than max - 10 and the maximum is returned.
    if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
    return a + b;
}

// Rebuilds a task's text from the words after the numeric arguments, with one space between them:
// for 8, 30, 早安, 大家 and first = 2 the result is "早安 大家". Spacing typed by the user is not kept,
// and first past the end gives an empty string.
std::string joinFields(const std::vector<std::string>& words, std::size_t first) {
    std::string out;
    for (std::size_t i = first; i < words.size(); ++i) {
        if (i > first) out += ' ';
        out += words[i];
    }
    return out;
}

// A decimal integer made of digits only (no sign), without overflow.
std::optional<int64_t> digitsOnly(std::string_view s) {
    // An empty string would pass the digit loop below without a single check.
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    return parseInt64(s);
}

// Whether the scheduler has anything to change in a group's looping tasks at `now`.
bool loopsDue(const GroupCfg& g, int64_t now) {
    // A read-only test on the snapshot, so that the store is not updated every second for nothing.
    // Its conditions mirror the ones under which tickLoops changes a task; a new condition there
    // has to be added here too, or it will not be reached.
    for (const auto& t : g.loop_tasks) {
        if (t.interval < kMinLoopInterval || t.next == 0 || now >= t.next) return true;
        // A healthy next time is at most one interval ahead. With interval 60, next 1060 and now
        // 500, the gap of 560 shows that the clock has moved back.
        if (t.next - now > t.interval) return true;  // the clock was set back
    }
    return false;
}

}  // namespace

std::optional<int64_t> parseTrailNum(std::string_view text) {
    const std::string_view t = trimView(text);
    // Digits only (full-width ones too): "+1" or "-1" is no index.
    if (t.empty() || t.front() == '+' || t.front() == '-') return std::nullopt;
    auto n = parseCommandNumber(t);
    if (!n || *n <= 0) return std::nullopt;
    return n;
}

std::optional<int64_t> groupKeyNumber(std::string_view key) {
    // A leading zero is refused because "0123" and "123" would otherwise both stand for group 123,
    // and its tasks could run under two keys.
    if (key.empty() || key.front() == '0') return std::nullopt;
    auto n = digitsOnly(key);
    if (!n || *n <= 0) return std::nullopt;
    return n;
}

Scheduler::Scheduler(group::BotParts parts) : bot_(parts), scope_("定时任务", parts.clock) {}

// The tick captures this, and fired_ and its mutex are destroyed before scope_, so the timer has
// to be stopped before any member goes.
Scheduler::~Scheduler() { Stop(); }

void Scheduler::Start() {
    loop_ = scope_.every(
        1s, "定时调度", [this] { schedTick(bot_.clock.now()); }, false,
        [](std::string_view what) { logErr("[定时]", "调度异常: {}", what); });
}

void Scheduler::Stop() { scope_.Stop(); }

void Scheduler::schedTick(platform::TimePoint now) {
    const std::tm local = bot_.clock.localTime(now);
    const int64_t unix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    for (const auto& [key, gc] : bot_.groups.all()) {
        auto group = groupKeyNumber(key);
        if (!group || !gc) continue;
        if (gc->script_on && gc->sched_on) tickTimed(*group, *gc, local);
        if (!gc->loop_tasks.empty()) tickLoops(*group, *gc, unix);
    }
}

void Scheduler::tickTimed(int64_t group, const GroupCfg& g, const std::tm& local) {
    const std::string date = fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    for (const auto& t : g.sched_tasks) {
        // Only the exact minute matches. If no tick runs during that minute, the task is skipped
        // for the day and not made up later.
        if (t.hour != local.tm_hour || t.minute != local.tm_min) continue;
        // The tick comes round many times within the matching minute, and this key lets only the
        // first one post. It has the form group|date|08:30|text, so two tasks in a group with the
        // same time and text share a key and post once. The set is not saved, so a restart within
        // the minute forgets it.
        const std::string key = fmt::format("{}|{}|{:02}:{:02}|{}", group, date, t.hour, t.minute, t.text);
        bool fresh = false;
        {
            // The lock covers only the set; the send below happens after it is released.
            std::lock_guard lock(firedMu_);
            fresh = fired_.insert(key).second;
            // Keys of other days can no longer match, so they are dropped once the set is over the
            // limit. Today's keys stay, including the one just inserted, so the set may remain
            // above kFiredKeep on a busy day.
            if (fresh && fired_.size() > kFiredKeep) {
                const std::string today = "|" + date + "|";
                std::erase_if(fired_, [&](const std::string& k) { return k.find(today) == std::string::npos; });
            }
        }
        if (fresh) schedSend(group, t.text);
    }
}

void Scheduler::tickLoops(int64_t group, const GroupCfg& snapshot, int64_t now) {
    if (!loopsDue(snapshot, now)) return;
    // The next times move inside the store's update, so a command editing the lists at the
    // same moment is never overwritten by an older copy.
    std::vector<std::string> due;
    auto saved = bot_.groups.update(group, [&](GroupCfg& g) {
        due.clear();
        const bool allowed = g.script_on && g.loop_on;
        for (auto& t : g.loop_tasks) {
            if (t.interval < kMinLoopInterval) t.interval = kMinLoopInterval;
            if (t.next == 0) {
                t.next = addSat(now, t.interval);
                continue;
            }
            if (now < t.next) {
                // After the clock was set back the task would stay silent for longer than its
                // interval: re-arm it from now.
                if (t.next - now > t.interval) t.next = addSat(now, t.interval);
                continue;
            }
            if (allowed) due.push_back(t.text);
            t.next = addSat(now, t.interval);
        }
    });
    if (!saved) {
        logErr("[定时]", "保存循环任务失败 群 {}: {}", group, saved.error());
        return;
    }
    for (const auto& text : due) schedSend(group, text);
}

void Scheduler::schedSend(int64_t group, const std::string& text) {
    if (trim(text).empty()) return;
    bot_.actor.sendGroup(group, {onebot::textSeg(text)}, [group, text](Result<int64_t> r) {
        if (!r) {
            logErr("[定时]", "发送失败 群 {}: {}", group, r.error());
            return;
        }
        logLine("[群事件]", "定时任务触发 群 {}：{}", group, text);
    });
}

std::string Scheduler::hhmmss(int64_t unixSeconds) const {
    // A time from a hand-edited file may lie beyond what the clock can represent.
    constexpr int64_t kLastSecond = 253402300799;  // 9999-12-31 23:59:59 UTC
    if (unixSeconds < 0 || unixSeconds > kLastSecond) return "--:--:--";
    const std::tm t = bot_.clock.localTime(platform::TimePoint{} + std::chrono::seconds(unixSeconds));
    return fmt::format("{:02}:{:02}:{:02}", t.tm_hour, t.tm_min, t.tm_sec);
}

namespace {

using group::CommandContext;
using group::Match;

// The switches of the timed and the looping tasks.
struct Switch {
    std::string_view on, name;
    bool GroupCfg::*field;
    bool timed;
};
constexpr Switch kTimedSwitch{"开定时任务", "定时任务", &GroupCfg::sched_on, true};
constexpr Switch kLoopSwitch{"开循环任务", "循环任务", &GroupCfg::loop_on, false};

bool toggle(const CommandContext& c, const Switch& s) {
    if (!requireOwner(c.actions, c.event)) return true;
    const bool want = c.text == s.on;
    const std::string_view state = want ? "开" : "关";
    if ((*c.group).*s.field == want) {
        c.reply(fmt::format("{}当前已{}", s.name, state));
        return true;
    }
    std::size_t count = 0;
    group::saveCfgIf(
        c.actions, c.event,
        [&](GroupCfg& g) {
            g.*s.field = want;
            count = s.timed ? g.sched_tasks.size() : g.loop_tasks.size();
        },
        [] { return true; }, [&] { return fmt::format("已{}{}（共 {} 个）", state, s.name, count); }, [] {});
    return true;
}
bool toggleTimed(Scheduler&, const CommandContext& c, std::string_view) { return toggle(c, kTimedSwitch); }
bool toggleLoop(Scheduler&, const CommandContext& c, std::string_view) { return toggle(c, kLoopSwitch); }

// "查定时任务列表".
bool listTimed(Scheduler&, const CommandContext& c, std::string_view) {
    const auto& tasks = c.group->sched_tasks;
    if (tasks.empty()) {
        c.reply("定时任务列表\n暂无任务，添加：添加定时任务 小时 分钟 内容");
        return true;
    }
    std::string out = fmt::format("定时任务列表（共 {} 个）", tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const auto& t = tasks[i];
        out += fmt::format("\n{}. {:02}:{:02} {}", i + 1, t.hour, t.minute, t.text);
    }
    c.reply(out);
    return true;
}

// "查循环任务列表".
bool listLoops(Scheduler&, const CommandContext& c, std::string_view) {
    const auto& tasks = c.group->loop_tasks;
    if (tasks.empty()) {
        c.reply("循环任务列表\n暂无任务，添加：添加循环任务 间隔 内容");
        return true;
    }
    std::string out = fmt::format("循环任务列表（共 {} 个）", tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const auto& t = tasks[i];
        out += fmt::format("\n{}. 每{} {}", i + 1, fmtDur(std::chrono::seconds(t.interval)), t.text);
    }
    c.reply(out);
    return true;
}

// "查定时任务N".
bool showTimed(Scheduler&, const CommandContext& c, std::string_view rest) {
    auto n = parseTrailNum(rest);
    if (!n) return false;
    const std::size_t count = c.group->sched_tasks.size();
    if (static_cast<uint64_t>(*n) > count) {
        c.reply(fmt::format("定时任务 {} 不存在（共 {} 个）", *n, count));
        return true;
    }
    const auto& t = c.group->sched_tasks[*n - 1];
    c.reply(fmt::format("定时任务{}\n时间：每天 {:02}:{:02}\n内容：{}", *n, t.hour, t.minute, t.text));
    return true;
}

// "查循环任务N".
bool showLoop(Scheduler& s, const CommandContext& c, std::string_view rest) {
    auto n = parseTrailNum(rest);
    if (!n) return false;
    const std::size_t count = c.group->loop_tasks.size();
    if (static_cast<uint64_t>(*n) > count) {
        c.reply(fmt::format("循环任务 {} 不存在（共 {} 个）", *n, count));
        return true;
    }
    const auto& t = c.group->loop_tasks[*n - 1];
    c.reply(fmt::format("循环任务{}\n间隔：每{}\n内容：{}\n下次执行：{}", *n, fmtDur(std::chrono::seconds(t.interval)),
                        t.text, t.next == 0 ? std::string("待启动") : s.hhmmss(t.next)));
    return true;
}

// "删定时任务N" / "删循环任务N".
bool removeTask(const CommandContext& c, std::string_view rest, bool timed) {
    auto n = parseTrailNum(rest);
    if (!n) return false;
    if (!requireOwner(c.actions, c.event)) return true;
    const std::string_view name = timed ? "定时任务" : "循环任务";
    std::size_t count = 0;
    std::string removed;
    group::saveCfgIf(
        c.actions, c.event,
        [&](GroupCfg& g) {
            count = timed ? g.sched_tasks.size() : g.loop_tasks.size();
            if (static_cast<uint64_t>(*n) > count) return;
            if (timed) {
                const SchedTask t = g.sched_tasks[*n - 1];
                g.sched_tasks.erase(g.sched_tasks.begin() + (*n - 1));
                removed = fmt::format("{:02}:{:02} {}", t.hour, t.minute, t.text);
            } else {
                const LoopTask t = g.loop_tasks[*n - 1];
                g.loop_tasks.erase(g.loop_tasks.begin() + (*n - 1));
                removed = fmt::format("每{} {}", fmtDur(std::chrono::seconds(t.interval)), t.text);
            }
        },
        [&] { return !removed.empty(); }, [&] { return fmt::format("已删除{}{}（{}）", name, *n, removed); },
        [&] { c.reply(fmt::format("{} {} 不存在（共 {} 个）", name, *n, count)); });
    return true;
}

// "添加定时任务 小时 分钟 内容".
bool addTimed(Scheduler&, const CommandContext& c, std::string_view rest) {
    if (!requireOwner(c.actions, c.event)) return true;
    const auto words = fields(rest);
    if (words.size() < 3) {
        c.reply("用法：添加定时任务 小时 分钟 内容\n如：添加定时任务 8 30 早安");
        return true;
    }
    auto hour = parseInt64(words[0]);
    auto minute = parseInt64(words[1]);
    if (!hour || !minute || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) {
        c.reply("时间无效：小时 0-23，分钟 0-59\n如：添加定时任务 8 30 早安");
        return true;
    }
    const std::string body = joinFields(words, 2);
    std::size_t count = 0;
    group::saveCfgIf(
        c.actions, c.event,
        [&](GroupCfg& g) {
            g.sched_tasks.push_back(SchedTask{*hour, *minute, body});
            count = g.sched_tasks.size();
        },
        [] { return true; },
        [&] { return fmt::format("已添加定时任务{}：每天 {:02}:{:02}\n内容：{}", count, *hour, *minute, body); },
        [] {});
    return true;
}

// "添加循环任务 间隔 内容".
bool addLoop(Scheduler& s, const CommandContext& c, std::string_view rest) {
    if (!requireOwner(c.actions, c.event)) return true;
    const auto words = fields(rest);
    if (words.size() < 2) {
        c.reply("用法：添加循环任务 间隔 内容\n如：添加循环任务 10分钟 检查群公告\n间隔支持：30秒 / 10分钟 / "
                "2小时 / 1天，纯数字按分钟");
        return true;
    }
    auto interval = group::parseMuteDurMin(words[0]);
    if (!interval) {
        c.reply("间隔无效：如 30秒 / 10分钟 / 2小时 / 1天，纯数字按分钟");
        return true;
    }
    if (*interval < kMinLoopInterval) {
        c.reply(fmt::format("间隔太短，最小 {} 秒", kMinLoopInterval));
        return true;
    }
    const std::string body = joinFields(words, 1);
    const int64_t next = addSat(c.actions.clock().unixSeconds(), *interval);
    std::size_t count = 0;
    group::saveCfgIf(
        c.actions, c.event,
        [&](GroupCfg& g) {
            g.loop_tasks.push_back(LoopTask{*interval, body, next});
            count = g.loop_tasks.size();
        },
        [] { return true; },
        [&] {
            return fmt::format("已添加循环任务{}：每{}\n内容：{}\n下次执行：{}", count,
                               fmtDur(std::chrono::seconds(*interval)), body, s.hhmmss(next));
        },
        [] {});
    return true;
}

// The commands in the order they are recognised; the first whose word matches decides.
constexpr group::CommandRoute<Scheduler> kRoutes[] = {
    {"开定时任务", Match::Whole, toggleTimed},
    {"关定时任务", Match::Whole, toggleTimed},
    {"开循环任务", Match::Whole, toggleLoop},
    {"关循环任务", Match::Whole, toggleLoop},
    {"查定时任务列表", Match::Whole, listTimed},
    {"查循环任务列表", Match::Whole, listLoops},
    {"查定时任务", Match::Prefix, showTimed},
    {"查循环任务", Match::Prefix, showLoop},
    {"删定时任务", Match::Prefix, [](Scheduler&, const CommandContext& c, std::string_view a) { return removeTask(c, a, true); }},
    {"删循环任务", Match::Prefix, [](Scheduler&, const CommandContext& c, std::string_view a) { return removeTask(c, a, false); }},
    {"添加定时任务", Match::Prefix, addTimed},
    {"添加循环任务", Match::Prefix, addLoop},
};

}  // namespace

bool Scheduler::handleSchedCmd(const group::CommandContext& c) { return group::runRoutes(kRoutes, *this, c); }

void Scheduler::wire(group::Registry& reg) {
    reg.route(group::Route::Sched, name(), [this](const group::CommandContext& c) { return handleSchedCmd(c); });
}

}  // namespace orvinex::engage
