#include "group/action_log.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/log.hpp"
#include "group/action_import.hpp"
#include "group/action_store.hpp"

namespace orvinex::group {

namespace fs = std::filesystem;
using core::logErr;
using core::logLine;

namespace {
// Retention runs in steps of this many entries, so a reader never waits long for one.
constexpr std::size_t kDropStep = 5000;
}  // namespace

ActionLog::ActionLog(std::function<fs::path()> folder, const platform::Clock& clock, ActionLogOptions options)
    : folder_(std::move(folder)), clock_(clock), opts_(std::move(options)) {
    writer_ = std::make_unique<platform::WriterThread>("action-log", [this] { writeRound(); }, opts_.gather);
}

ActionLog::~ActionLog() {
    writer_->stop();
    std::lock_guard db(dbMu_);
    if (!store_) return;
    std::lock_guard lock(mu_);
    if (const std::size_t left = queued_.entries.size() + writing_.entries.size(); left > 0)
        logErr("[操作记录]", "退出时仍有 {} 条操作未能写入数据库", left);
}

int64_t ActionLog::keepDays() const {
    const int64_t days = opts_.keepDays ? opts_.keepDays() : 0;
    return days > 0 ? days : core::kDefaultActionDays;
}

void ActionLog::ensureLoaded() {
    const fs::path want = folder_();
    {
        std::lock_guard lock(mu_);
        if (want == loaded_) return;
    }
    {
        std::lock_guard db(dbMu_);
        {
            std::lock_guard lock(mu_);
            if (want == loaded_) return;
        }
        load(want);
    }
    dropExpired();
}

void ActionLog::load(const fs::path& folder) {
    // What the record open so far still holds goes to its own database first.
    while (store_ && writeBatch()) {
        std::lock_guard lock(mu_);
        if (queued_.empty() && writing_.empty()) break;
    }
    store_.reset();
    writeFailing_ = false;
    unwritable_ = true;
    std::size_t skipped = 0;
    std::map<int64_t, int64_t> last;
    if (auto opened = ActionStore::open(folder); !opened) {
        logErr("[操作记录]", "无法打开数据库，本次运行的操作只记在内存中: {}", opened.error());
    } else {
        store_ = std::move(*opened);
        unwritable_ = false;
        if (auto imported = importActionFiles(*store_, folder); !imported)
            logErr("[操作记录]", "导入旧记录文件失败（下次启动时再试）: {}", imported.error());
        else
            skipped = imported->skipped;
        if (auto numbers = store_->lastNumbers(); numbers) last = std::move(*numbers);
        else logErr("[操作记录]", "读取编号失败: {}", numbers.error());
    }
    {
        std::lock_guard lock(mu_);
        if (!queued_.empty() || !writing_.empty())
            logErr("[操作记录]", "切换账号时有 {} 条操作未能写入上一账号的数据库",
                   queued_.entries.size() + writing_.entries.size());
        queued_ = {};
        writing_ = {};
        loaded_ = folder;
        ++generation_;
        skipped_ = skipped;
        last_ = std::move(last);
    }
}

void ActionLog::writeRound() {
    std::lock_guard db(dbMu_);
    writeBatch();
}

bool ActionLog::writeBatch() {
    if (!store_) return false;  // no database this run: the entries stay in memory
    {
        std::lock_guard lock(mu_);
        std::swap(writing_, queued_);
        if (writing_.empty()) return false;
    }
    std::vector<const LogEntry*> entries;
    entries.reserve(writing_.entries.size());
    for (const Key& k : writing_.order)
        if (auto it = writing_.entries.find(k); it != writing_.entries.end()) entries.push_back(&it->second);
    std::vector<const ActionResult*> results;
    results.reserve(writing_.results.size());
    for (const auto& [k, r] : writing_.results) results.push_back(&r);
    if (auto r = store_->write(entries, results); !r) {
        if (!writeFailing_) logErr("[操作记录]", "写入数据库失败（稍后再试）: {}", r.error());
        writeFailing_ = true;
        unwritable_ = true;
        std::lock_guard lock(mu_);
        requeue();
        return false;
    }
    if (writeFailing_) logLine("[操作记录]", "数据库已恢复写入");
    writeFailing_ = false;
    unwritable_ = false;
    std::lock_guard lock(mu_);
    writing_ = {};
    return true;
}

void ActionLog::requeue() {
    // The batch goes back in front of what came meanwhile; a result that came for one of its
    // entries is put into the entry.
    Batch merged = std::move(writing_);
    writing_ = {};
    for (Key& k : queued_.order) merged.order.push_back(k);
    merged.entries.merge(queued_.entries);
    for (auto& [k, r] : queued_.results) {
        if (auto it = merged.entries.find(k); it != merged.entries.end()) it->second.result = r.result;
        else merged.results[k] = std::move(r);
    }
    queued_ = std::move(merged);
    limitQueue();
}

void ActionLog::limitQueue() {
    // While the database takes what comes, the queue is only what came since the last batch.
    if (!unwritable_.load(std::memory_order_relaxed)) return;
    const std::size_t cap = std::max<std::size_t>(opts_.maxUnwritten, 1);
    while (queued_.entries.size() + writing_.entries.size() > cap && !queued_.order.empty()) {
        queued_.entries.erase(queued_.order.front());
        queued_.order.pop_front();
        ++dropped_;
    }
    while (queued_.results.size() > cap) queued_.results.erase(queued_.results.begin());
    if (dropped_ > 0 && dropped_ % 1000 == 1)
        logErr("[操作记录]", "数据库无法写入，内存中的记录已满：丢弃最早的操作（已丢弃 {} 条）", dropped_);
}

int64_t ActionLog::add(LogEntry& e) {
    e.n = ++last_[e.group];
    const auto now = clock_.now();
    e.at = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    e.time = clock_.formatDateTime(now);
    const Key k{e.group, e.n};
    queued_.order.push_back(k);
    queued_.entries.emplace(k, e);
    limitQueue();
    return e.n;
}

void ActionLog::finish(uint64_t generation, ActionResult r) {
    {
        std::lock_guard lock(mu_);
        if (generation != generation_) return;  // the account changed meanwhile
        const Key k{r.group, r.n};
        if (auto it = queued_.entries.find(k); it != queued_.entries.end()) it->second.result = r.result;
        else queued_.results[k] = std::move(r);
        limitQueue();
    }
    writer_->kick();
}

onebot::ApiDone ActionLog::track(const Act& a, std::string targetName, onebot::ApiDone done) {
    if (a.kind == ActKind::OwnRecall) return done;
    LogEntry e;
    e.group = a.group;
    e.kind = std::string(kindCode(a.kind));
    e.target = a.user;
    e.targetName = std::move(targetName);
    e.reason = reasonText(a.reason);
    e.by = a.reason.by;
    e.undoes = a.undoes;
    e.strike = a.reason.strike;
    switch (a.kind) {
        case ActKind::Recall: e.value = std::to_string(a.messageId); break;
        case ActKind::Mute: e.value = std::to_string(a.seconds); break;
        case ActKind::Card:
            e.value = a.card;
            e.previousCard = a.previousCard;
            break;
        case ActKind::JoinRequest: e.value = a.approve ? "同意" : "拒绝：" + a.card; break;
        default: break;
    }
    // An undo names the member as the entry it undoes did, when nothing newer is known.
    if (e.targetName.empty() && e.undoes != 0)
        if (auto undone = entry(e.group, e.undoes)) e.targetName = undone->targetName;
    ensureLoaded();
    int64_t n = 0;
    uint64_t generation = 0;
    {
        std::lock_guard lock(mu_);
        n = add(e);
        generation = generation_;
    }
    writer_->kick();
    return [this, generation, group = a.group, n, undoes = a.undoes, done = std::move(done)](Result<Json> r) {
        finish(generation, {group, n, r ? std::string(kResultOk) : r.error().message(), undoes});
        if (done) done(std::move(r));
    };
}

int64_t ActionLog::note(LogEntry e) {
    ensureLoaded();
    int64_t n = 0;
    {
        std::lock_guard lock(mu_);
        if (e.result == kResultPending) e.result = kResultOk;
        n = add(e);
    }
    writer_->kick();
    return n;
}

int64_t ActionLog::noteList(int64_t group, int64_t target, std::string targetName, std::string_view list, bool added,
                            const ActReason& why, int64_t undoes) {
    LogEntry e;
    e.group = group;
    e.kind = std::string(added ? kKindListAdd : kKindListRemove);
    e.target = target;
    e.targetName = std::move(targetName);
    e.list = std::string(list);
    e.value = std::string(listWords(list));
    e.reason = reasonText(why);
    e.by = why.by;
    e.undoes = undoes;
    e.strike = why.strike;
    return note(std::move(e));
}

const LogEntry* ActionLog::queuedEntry(const Key& k) const {
    if (auto it = queued_.entries.find(k); it != queued_.entries.end()) return &it->second;
    if (auto it = writing_.entries.find(k); it != writing_.entries.end()) return &it->second;
    return nullptr;
}

void ActionLog::applyQueued(LogEntry& e) const {
    const Key k{e.group, e.n};
    // A result waiting in the queue is newer than the one read; queued_ is newer than writing_.
    for (const Batch* b : {&writing_, &queued_})
        if (auto it = b->results.find(k); it != b->results.end()) e.result = it->second.result;
    if (e.undone) return;
    // An undo that succeeded while it is still in the queue marks the entry it undid.
    for (const Batch* b : {&writing_, &queued_}) {
        for (auto it = b->entries.lower_bound({e.group, e.n + 1}); it != b->entries.end() && it->first.first == e.group;
             ++it)
            if (it->second.undoes == e.n && it->second.ok()) e.undone = true;
        for (auto it = b->results.lower_bound({e.group, e.n + 1}); it != b->results.end() && it->first.first == e.group;
             ++it)
            if (it->second.undoes == e.n && it->second.result == kResultOk) e.undone = true;
    }
}

std::optional<LogEntry> ActionLog::entry(int64_t group, int64_t n) {
    ensureLoaded();
    std::lock_guard db(dbMu_);
    std::optional<LogEntry> found;
    {
        std::lock_guard lock(mu_);
        if (const LogEntry* q = queuedEntry({group, n})) found = *q;
    }
    if (!found && store_) {
        auto read = store_->entry(group, n);
        if (!read) logErr("[操作记录]", "读取数据库失败: {}", read.error());
        else found = std::move(*read);
    }
    if (!found) return std::nullopt;
    std::lock_guard lock(mu_);
    applyQueued(*found);
    return found;
}

bool ActionLog::undoPending(int64_t group, int64_t n) {
    ensureLoaded();
    std::lock_guard db(dbMu_);
    std::vector<int64_t> pending;
    if (store_) {
        if (auto read = store_->pendingUndos(group, n); read) pending = std::move(*read);
        else logErr("[操作记录]", "读取数据库失败: {}", read.error());
    }
    std::lock_guard lock(mu_);
    for (int64_t undo : pending) {
        LogEntry e;
        e.group = group;
        e.n = undo;
        e.result = std::string(kResultPending);
        applyQueued(e);
        if (e.result == kResultPending) return true;
    }
    for (const Batch* b : {&writing_, &queued_})
        for (auto it = b->entries.lower_bound({group, n + 1}); it != b->entries.end() && it->first.first == group; ++it)
            if (it->second.undoes == n) {
                LogEntry e = it->second;
                applyQueued(e);
                if (e.result == kResultPending) return true;
            }
    return false;
}

ActionLog::Page ActionLog::page(int64_t group, std::optional<int64_t> target, int64_t before, std::size_t limit) {
    ensureLoaded();
    std::lock_guard db(dbMu_);
    Page p;
    std::vector<LogEntry> rows;
    if (store_) {
        auto read = store_->newest(group, target, before, limit + 1);
        auto total = read ? store_->count(group, target) : Result<std::size_t>(0u);
        if (!read || !total) logErr("[操作记录]", "读取数据库失败: {}", read ? total.error() : read.error());
        else rows = std::move(*read), p.total = *total;
    }
    std::lock_guard lock(mu_);
    // The entries still in the queue are not in the database: they come on top.
    for (const Batch* b : {&writing_, &queued_})
        for (auto it = b->entries.lower_bound({group, 0}); it != b->entries.end() && it->first.first == group; ++it) {
            const LogEntry& e = it->second;
            if (target && e.target != *target) continue;
            ++p.total;
            if (before <= 0 || e.n < before) rows.push_back(e);
        }
    std::sort(rows.begin(), rows.end(), [](const LogEntry& a, const LogEntry& b) { return a.n > b.n; });
    p.more = rows.size() > limit;
    if (rows.size() > limit) rows.resize(limit);
    for (LogEntry& e : rows) applyQueued(e);
    p.entries = std::move(rows);
    return p;
}

void ActionLog::preload() { ensureLoaded(); }

std::size_t ActionLog::skippedLines() {
    ensureLoaded();
    std::lock_guard lock(mu_);
    return skipped_;
}

void ActionLog::flush() { writer_->flush(); }

std::size_t ActionLog::dropExpired() {
    ensureLoaded();
    const int64_t cutoff = clock_.unixSeconds() - keepDays() * 86400;
    std::size_t dropped = 0;
    for (;;) {
        std::lock_guard db(dbMu_);
        if (!store_) break;
        auto r = store_->dropBefore(cutoff, kDropStep);
        if (!r) {
            logErr("[操作记录]", "删除过期操作失败: {}", r.error());
            break;
        }
        if (*r == 0) break;
        dropped += *r;
    }
    if (dropped > 0) logLine("[操作记录]", "已删除 {} 天前的操作 {} 条", keepDays(), dropped);
    return dropped;
}

}  // namespace orvinex::group
