#include "group/action_log.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/log.hpp"

namespace orvinex::group {

namespace fs = std::filesystem;
using core::logErr;
using core::logLine;

std::string_view listWords(std::string_view list) {
    if (list == "blacklist") return "黑名单";
    if (list == "whitelist") return "白名单";
    if (list == "global_black") return "全局黑名单";
    if (list == "global_white") return "全局白名单";
    if (list == "target") return "针对名单";
    return "名单";
}

std::string_view kindCode(ActKind kind) {
    switch (kind) {
        case ActKind::Recall: return "recall";
        case ActKind::OwnRecall: return "own_recall";
        case ActKind::Mute: return "mute";
        case ActKind::Unmute: return "unmute";
        case ActKind::WholeMute: return "whole_mute";
        case ActKind::WholeUnmute: return "whole_unmute";
        case ActKind::Kick: return "kick";
        case ActKind::Card: return "card";
        case ActKind::JoinRequest: return "join_request";
    }
    return "other";
}

std::string kindText(const LogEntry& e) {
    static const std::pair<std::string_view, ActKind> kActs[] = {
        {"recall", ActKind::Recall},         {"mute", ActKind::Mute},
        {"unmute", ActKind::Unmute},         {"whole_mute", ActKind::WholeMute},
        {"whole_unmute", ActKind::WholeUnmute}, {"kick", ActKind::Kick},
        {"card", ActKind::Card},             {"join_request", ActKind::JoinRequest},
    };
    for (const auto& [code, kind] : kActs)
        if (e.kind == code) return std::string(actKindText(kind));
    if (e.kind == kKindListAdd) return "加入" + std::string(listWords(e.list));
    if (e.kind == kKindListRemove) return "移出" + std::string(listWords(e.list));
    if (e.kind == kKindVerifySkip) return "跳过验证";
    return "操作";
}

std::string reasonText(const ActReason& why) {
    std::string s = why.rule.empty() ? std::string("未注明") : why.rule;
    if (!why.detail.empty()) s += "「" + why.detail + "」";
    if (why.by != 0)
        s += why.byName.empty() ? fmt::format("，由 {}", why.by) : fmt::format("，由 {}（{}）", why.byName, why.by);
    return s;
}

OrderedJson toJson(const LogEntry& e) {
    OrderedJson j{{"n", e.n},           {"time", e.time},     {"at", e.at},         {"group", e.group},
                  {"kind", e.kind},     {"target", e.target}, {"target_name", e.targetName},
                  {"value", e.value},   {"reason", e.reason}, {"by", e.by},         {"result", e.result}};
    if (e.previousCard) j["previous_card"] = *e.previousCard;
    if (!e.list.empty()) j["list"] = e.list;
    if (e.undoes != 0) j["undoes"] = e.undoes;
    return j;
}

namespace {
template <typename T>
bool field(const Json& j, const char* key, T& out) {
    auto it = j.find(key);
    if (it == j.end()) return false;
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return false;
    } else {
        if (!it->is_number_integer()) return false;
    }
    out = it->get<T>();
    return true;
}
}  // namespace

ActionLog::ActionLog(std::function<fs::path()> folder, const platform::Clock& clock, ActionLogOptions options)
    : folder_(std::move(folder)), clock_(clock), opts_(options) {}

ActionLog::~ActionLog() {
    writeWaiting();
    std::lock_guard lock(fileMu_);
    if (out_) std::fclose(out_);
}

void ActionLog::ensureLoaded() {
    const fs::path want = folder_() / std::string(kActionLogFile);
    if (want == file_) return;
    groups_.clear();
    skipped_ = 0;
    file_ = want;
    for (int i = opts_.keepFiles - 1; i >= 1; --i) loadFile(fs::path(want.string() + "." + std::to_string(i)));
    loadFile(want);
    if (skipped_ > 0) logErr("[操作记录]", "读取 {} 时跳过 {} 行损坏的记录", want.filename().string(), skipped_);
}

void ActionLog::loadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        Json j = Json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            ++skipped_;
            continue;
        }
        int64_t group = 0, n = 0;
        if (!field(j, "group", group) || !field(j, "n", n) || n <= 0) {
            ++skipped_;
            continue;
        }
        apply(j);
    }
}

void ActionLog::apply(const Json& j) {
    int64_t group = 0, n = 0;
    field(j, "group", group);
    field(j, "n", n);
    GroupLog& g = groups_[group];
    if (n > g.last) g.last = n;
    std::string kind;
    if (!field(j, "kind", kind)) {
        // A result line for an entry written before.
        auto it = g.entries.find(n);
        std::string result;
        if (!field(j, "result", result)) {
            ++skipped_;
            return;
        }
        if (it == g.entries.end()) return;  // its entry went with the oldest file
        it->second.result = result;
        if (it->second.undoes != 0 && it->second.ok())
            if (auto u = g.entries.find(it->second.undoes); u != g.entries.end()) u->second.undone = true;
        return;
    }
    LogEntry e;
    e.n = n;
    e.group = group;
    e.kind = kind;
    field(j, "at", e.at);
    field(j, "time", e.time);
    field(j, "target", e.target);
    field(j, "target_name", e.targetName);
    field(j, "value", e.value);
    field(j, "reason", e.reason);
    field(j, "by", e.by);
    field(j, "result", e.result);
    std::string prev;
    if (field(j, "previous_card", prev)) e.previousCard = prev;
    field(j, "list", e.list);
    field(j, "undoes", e.undoes);
    if (e.undoes != 0 && e.ok())
        if (auto u = g.entries.find(e.undoes); u != g.entries.end()) u->second.undone = true;
    g.entries[n] = std::move(e);
}

void ActionLog::rotate() {
    if (out_) std::fclose(out_), out_ = nullptr;
    std::error_code ec;
    const std::string base = openFile_.string();
    const int keep = opts_.keepFiles < 1 ? 1 : opts_.keepFiles;
    if (keep == 1) {
        fs::remove(openFile_, ec);
    } else {
        fs::remove(base + "." + std::to_string(keep - 1), ec);
        for (int i = keep - 2; i >= 1; --i)
            fs::rename(base + "." + std::to_string(i), base + "." + std::to_string(i + 1), ec);
        fs::rename(openFile_, base + ".1", ec);
        if (ec) logErr("[操作记录]", "轮换 {} 失败: {}", openFile_.filename().string(), ec.message());
    }
    size_ = 0;
    cutShort_ = false;
}

void ActionLog::append(const std::string& text) {
    std::lock_guard lock(waitMu_);
    if (waiting_.empty() || waiting_.back().file != file_) waiting_.push_back({file_, {}});
    waiting_.back().lines += text;
    waiting_.back().lines += '\n';
}

void ActionLog::writeWaiting() {
    // The disk is written outside the record's lock: an action being recorded never waits
    // for another one's write. Lines handed over by several threads leave in one write.
    std::lock_guard file(fileMu_);
    std::vector<Waiting> batch;
    {
        std::lock_guard lock(waitMu_);
        batch.swap(waiting_);
    }
    for (const Waiting& w : batch) writeLines(w.file, w.lines);
}

void ActionLog::writeLines(const fs::path& file, const std::string& lines) {
    if (file != openFile_) {
        if (out_) std::fclose(out_), out_ = nullptr;
        openFile_ = file;
        std::error_code ec;
        size_ = fs::file_size(file, ec);
        if (ec) size_ = 0;
        // A line cut short (the program stopped mid-write) is ended before anything follows it.
        cutShort_ = false;
        if (size_ > 0) {
            std::ifstream in(file, std::ios::binary);
            in.seekg(-1, std::ios::end);
            char last = 0;
            cutShort_ = in.get(last) && last != '\n';
        }
    }
    // The lines leave together, except where the file reaches its limit: there it is
    // rotated and the rest goes to the new file.
    std::string chunk = cutShort_ ? "\n" : "";
    std::size_t from = 0;
    while (from < lines.size()) {
        std::size_t end = lines.find('\n', from);
        end = end == std::string::npos ? lines.size() : end + 1;
        const std::string_view line(lines.data() + from, end - from);
        from = end;
        // A file that holds something (written or about to be) and would pass its limit.
        if (size_ + chunk.size() > 0 && size_ + chunk.size() + line.size() > opts_.maxBytes) {
            if (!writeChunk(file, chunk)) return;
            chunk.clear();
            rotate();
        }
        chunk += line;
    }
    writeChunk(file, chunk);
}

bool ActionLog::writeChunk(const fs::path& file, const std::string& text) {
    if (text.empty()) return true;
    if (!out_) {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        out_ = std::fopen(file.c_str(), "ab");
        if (!out_) {
            logErr("[操作记录]", "写入失败: 无法打开 {}: {}", file.filename().string(), std::strerror(errno));
            return false;
        }
    }
    if (std::fwrite(text.data(), 1, text.size(), out_) != text.size() || std::fflush(out_) != 0) {
        logErr("[操作记录]", "写入失败: {}: {}", file.filename().string(), std::strerror(errno));
        std::fclose(out_);
        out_ = nullptr;
        return false;
    }
    size_ += text.size();
    cutShort_ = false;
    return true;
}

int64_t ActionLog::add(LogEntry& e) {
    GroupLog& g = groups_[e.group];
    e.n = ++g.last;
    const auto now = clock_.now();
    e.at = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    e.time = clock_.formatDateTime(now);
    append(toJson(e).dump(-1, ' ', false, Json::error_handler_t::replace));
    if (e.undoes != 0 && e.ok())
        if (auto u = g.entries.find(e.undoes); u != g.entries.end()) u->second.undone = true;
    g.entries[e.n] = e;
    return e.n;
}

void ActionLog::finish(int64_t group, int64_t n, std::string result) {
    {
        std::lock_guard lock(mu_);
        ensureLoaded();
        GroupLog& g = groups_[group];
        auto it = g.entries.find(n);
        if (it == g.entries.end()) return;  // the account changed meanwhile
        it->second.result = result;
        if (it->second.undoes != 0 && it->second.ok())
            if (auto u = g.entries.find(it->second.undoes); u != g.entries.end()) u->second.undone = true;
        append(OrderedJson{{"n", n}, {"group", group}, {"result", result}}.dump(-1, ' ', false,
                                                                               Json::error_handler_t::replace));
    }
    writeWaiting();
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
    int64_t n = 0;
    {
        std::lock_guard lock(mu_);
        ensureLoaded();
        // An undo names the member as the entry it undoes did, when nothing newer is known.
        if (e.targetName.empty() && e.undoes != 0)
            if (auto g = groups_.find(e.group); g != groups_.end())
                if (auto u = g->second.entries.find(e.undoes); u != g->second.entries.end())
                    e.targetName = u->second.targetName;
        n = add(e);
    }
    writeWaiting();
    return [this, group = a.group, n, done = std::move(done)](Result<Json> r) {
        finish(group, n, r ? std::string(kResultOk) : r.error().message());
        if (done) done(std::move(r));
    };
}

int64_t ActionLog::note(LogEntry e) {
    int64_t n = 0;
    {
        std::lock_guard lock(mu_);
        ensureLoaded();
        if (e.result == kResultPending) e.result = kResultOk;
        n = add(e);
    }
    writeWaiting();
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
    return note(std::move(e));
}

std::optional<LogEntry> ActionLog::entry(int64_t group, int64_t n) {
    std::lock_guard lock(mu_);
    ensureLoaded();
    auto g = groups_.find(group);
    if (g == groups_.end()) return std::nullopt;
    auto it = g->second.entries.find(n);
    if (it == g->second.entries.end()) return std::nullopt;
    return it->second;
}

ActionLog::Page ActionLog::page(int64_t group, std::optional<int64_t> target, int64_t before, std::size_t limit) {
    std::lock_guard lock(mu_);
    ensureLoaded();
    Page p;
    auto g = groups_.find(group);
    if (g == groups_.end()) return p;
    const auto& entries = g->second.entries;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const LogEntry& e = it->second;
        if (target && e.target != *target) continue;
        ++p.total;
        if (before > 0 && e.n >= before) continue;
        if (p.entries.size() < limit) p.entries.push_back(e);
        else p.more = true;
    }
    return p;
}

bool ActionLog::undoPending(int64_t group, int64_t n) {
    std::lock_guard lock(mu_);
    ensureLoaded();
    auto g = groups_.find(group);
    if (g == groups_.end()) return false;
    for (auto it = g->second.entries.rbegin(); it != g->second.entries.rend() && it->first > n; ++it)
        if (it->second.undoes == n && it->second.result == kResultPending) return true;
    return false;
}

void ActionLog::preload() {
    std::lock_guard lock(mu_);
    ensureLoaded();
}

std::size_t ActionLog::skippedLines() {
    std::lock_guard lock(mu_);
    ensureLoaded();
    return skipped_;
}

}  // namespace orvinex::group
