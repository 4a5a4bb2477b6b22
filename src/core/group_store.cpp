#include "core/group_store.hpp"

#include <algorithm>
#include <set>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "core/log.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace orvinex::core {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// The store

// Everything the flush loop touches lives here, so a round still running when the store
// goes away works on state that is still alive.
struct GroupStore::State {
    mutable std::shared_mutex mu;  // guards dir, groups, pending and generation
    fs::path dir;
    std::map<std::string, GroupCfgPtr> groups;
    std::map<std::string, std::string> pending;
    // Groups whose file could not be read or parsed: a record made for them is not written
    // over the file until a change of a setting is saved.
    std::set<std::string> blocked;
    // Changes whenever the folder changes, so a write taken before can never be requeued
    // into the queue of another folder.
    uint64_t generation = 0;
    // One flush at a time: two overlapping flushes could write an older form last.
    std::mutex flushMu;

    void flush();
};

namespace {

// The same text serves as map key and file stem: group 123456 is "123456" in the map and
// 123456.json on disk.
std::string keyOf(int64_t group) { return std::to_string(group); }

// "<n>.json" where n is a group number written as the store writes it (decimal, no sign,
// no leading zero).
bool isGroupFileName(std::string_view name) {
    if (!endsWith(name, ".json")) return false;
    const std::string_view stem = name.substr(0, name.size() - 5);
    if (stem.empty() || stem.size() > 19 || stem.front() == '0') return false;
    if (!std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    auto n = parseInt64(stem);
    return n && *n > 0;
}

// dir/key.json, provided it stays inside dir.
Result<fs::path> fileFor(const fs::path& dir, std::string_view key) {
    fs::path path = dir / (std::string(key) + ".json");
    // The explicit length 3 keeps the NUL in the set of refused characters; without it the view
    // would end before the NUL. Separators are refused so that a key cannot name a file in a
    // subfolder.
    if (key.empty() || key.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
        !platform::isInside(dir, path))
        return fail("非法的群配置文件名: {}", quoteText(key));
    return path;
}

}  // namespace

void GroupStore::State::flush() {
    std::lock_guard serial(flushMu);
    std::map<std::string, std::string> taken;
    fs::path folder;
    uint64_t gen = 0;
    {
        std::unique_lock lock(mu);
        if (pending.empty()) return;
        // Empties the shared queue in one step. Forms saved from here on collect in the new queue
        // and wait for the next flush, while this one works on its own copy of the folder and
        // generation.
        taken.swap(pending);
        folder = dir;
        gen = generation;
    }
    for (auto& [key, bytes] : taken) {
        auto path = fileFor(folder, key);
        if (path && platform::writeFileAtomic(*path, bytes, platform::kPublicFile)) continue;
        std::unique_lock lock(mu);
        // If the generation went from 3 to 4 during the write, the store now points at another
        // folder and these bytes are dropped. Otherwise they return to the queue, unless a newer
        // form is already there.
        if (generation == gen) pending.try_emplace(key, std::move(bytes));  // a newer form wins
    }
}

GroupStore::GroupStore(fs::path dir, std::chrono::milliseconds flushPeriod)
    : state_(std::make_shared<State>()), flushPeriod_(flushPeriod) {
    state_->dir = std::move(dir);
}

// Stops the loop before the scope that runs it.
GroupStore::~GroupStore() {
    Stop();
    scope_.Stop();
}

GroupCfgPtr GroupStore::find(int64_t group) const {
    const std::string key = keyOf(group);
    std::shared_lock lock(state_->mu);
    auto it = state_->groups.find(key);
    return it == state_->groups.end() ? nullptr : it->second;
}

GroupCfgPtr GroupStore::get(int64_t group) {
    if (auto found = find(group)) return found;
    auto fresh = std::make_shared<const GroupCfg>();
    auto bytes = serialize(*fresh);
    const std::string key = keyOf(group);
    std::unique_lock lock(state_->mu);
    auto [it, inserted] = state_->groups.try_emplace(key, fresh);
    if (inserted && bytes && !state_->blocked.contains(key)) state_->pending[key] = std::move(*bytes);
    return it->second;
}

Result<> GroupStore::save(int64_t group, const GroupCfg& cfg) {
    auto bytes = serialize(cfg);
    if (!bytes) return std::unexpected(bytes.error());
    auto record = std::make_shared<const GroupCfg>(cfg);
    const std::string key = keyOf(group);
    std::unique_lock lock(state_->mu);
    state_->groups[key] = std::move(record);
    state_->pending[key] = std::move(*bytes);
    state_->blocked.erase(key);
    return {};
}

Result<GroupCfgPtr> GroupStore::update(int64_t group, const std::function<void(GroupCfg&)>& change) {
    std::lock_guard serial(updateMu_);
    GroupCfg cfg = *get(group);
    change(cfg);
    auto bytes = serialize(cfg);
    if (!bytes) return std::unexpected(bytes.error());
    auto record = std::make_shared<const GroupCfg>(std::move(cfg));
    const std::string key = keyOf(group);
    std::unique_lock lock(state_->mu);
    state_->groups[key] = record;
    state_->pending[key] = std::move(*bytes);
    state_->blocked.erase(key);
    return record;
}

Result<GroupCfgPtr> GroupStore::commit(int64_t group, const std::function<void(GroupCfg&)>& change) {
    return commitChecked(group, [&](GroupCfg& g) -> Result<> {
        change(g);
        return {};
    });
}

Result<GroupCfgPtr> GroupStore::commitChecked(int64_t group, const std::function<Result<>(GroupCfg&)>& change) {
    std::unique_lock serial(updateMu_);
    GroupCfg cfg;
    if (GroupCfgPtr now = find(group)) cfg = *now;
    if (auto ok = change(cfg); !ok) return std::unexpected(ok.error());
    auto bytes = serialize(cfg);
    if (!bytes) return std::unexpected(bytes.error());
    auto record = std::make_shared<const GroupCfg>(std::move(cfg));
    const std::string key = keyOf(group);
    // Holding flushMu, no flush is between taking an older form and writing it, and none
    // can start before this write is done; a form saved meanwhile is queued after it. The
    // changes of other callers need not wait for the disk: once the record is in place they
    // build on it, and their forms are written after this one.
    std::lock_guard writes(state_->flushMu);
    fs::path folder;
    uint64_t gen = 0;
    {
        std::unique_lock lock(state_->mu);
        state_->groups[key] = record;
        state_->pending.erase(key);
        state_->blocked.erase(key);
        folder = state_->dir;
        gen = state_->generation;
    }
    serial.unlock();
    auto path = fileFor(folder, key);
    Result<> written = path ? platform::writeFileAtomic(*path, *bytes, platform::kPublicFile)
                            : Result<>(std::unexpected(path.error()));
    if (!written) {
        std::unique_lock lock(state_->mu);
        if (state_->generation == gen) state_->pending.try_emplace(key, std::move(*bytes));  // a newer form wins
        return std::unexpected(written.error());
    }
    return record;
}

void GroupStore::flush() { state_->flush(); }

Result<> GroupStore::load() {
    fs::path folder = dir();
    if (auto made = platform::ensureDir(folder); !made) return made;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail("open {}: {}", folder.string(), ec.message());
    std::map<std::string, GroupCfgPtr> loaded;
    std::set<std::string> damaged;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail("readdir {}: {}", folder.string(), ec.message());
        std::error_code typeEc;
        if (it->is_directory(typeEc)) continue;
        const std::string name = it->path().filename().string();
        // Only "<group number>.json" is a group's file; the counter files and offi.json
        // share the folder.
        if (!isGroupFileName(name)) continue;
        const std::string key = name.substr(0, name.size() - 5);
        auto text = platform::readFile(it->path());
        if (!text) {
            logErr("[配置]", "群配置文件 {} 无法读取，在此群修改设置前不会覆盖它: {}", name, text.error());
            damaged.insert(key);
            continue;
        }
        auto json = parseJson(*text);
        auto cfg = json ? groupCfgFromJson(*json) : Result<GroupCfg>(std::unexpected(json.error()));
        if (!cfg) {
            damaged.insert(key);
            const auto& clock = platform::systemClock();
            auto aside = platform::keepAside(it->path(), *text, clock.localTime(clock.now()), platform::kPublicFile);
            if (aside)
                logErr("[配置]", "群配置文件 {} 已损坏，原内容已备份为 {}，在此群修改设置前不会覆盖原文件: {}", name,
                       aside->filename().string(), cfg.error());
            else
                logErr("[配置]", "群配置文件 {} 已损坏（备份失败: {}），在此群修改设置前不会覆盖原文件: {}", name,
                       aside.error(), cfg.error());
            continue;
        }
        loaded[key] = std::make_shared<const GroupCfg>(std::move(*cfg));
    }
    if (ec) return fail("readdir {}: {}", folder.string(), ec.message());
    std::unique_lock lock(state_->mu);
    if (state_->dir != folder) return {};  // repointed meanwhile; that folder is loaded by its own call
    for (auto& [key, cfg] : loaded) state_->groups[key] = std::move(cfg);
    state_->blocked.insert(damaged.begin(), damaged.end());
    return {};
}

Result<> GroupStore::repointAndLoad(const fs::path& dir) {
    {
        std::unique_lock lock(state_->mu);
        state_->dir = dir;
        state_->groups.clear();
        state_->pending.clear();
        state_->blocked.clear();
        ++state_->generation;
    }
    return load();
}

// The overridden method returns nothing, so a folder that cannot be loaded goes unreported; use
// `repointAndLoad` to learn of it.
void GroupStore::repoint(const fs::path& dir) { (void)repointAndLoad(dir); }

void GroupStore::Start() {
    std::lock_guard lock(loopMu_);
    // A repeated `Start` replaces the loop, so two do not run side by side.
    if (loop_) loop_->stop();
    // A failed round is reported and left for the next one.
    loop_ = scope_.every(flushPeriod_, "群配置写入", [state = state_] { state->flush(); });
}

void GroupStore::Stop() {
    std::lock_guard lock(loopMu_);
    if (!loop_) return;
    loop_->stop();
    loop_.reset();
}

std::size_t GroupStore::count() const {
    std::shared_lock lock(state_->mu);
    return state_->groups.size();
}

// Forms that a running flush has already taken are not counted, so 0 does not prove that all of
// them are on disk; those that fail come back.
std::size_t GroupStore::pendingCount() const {
    std::shared_lock lock(state_->mu);
    return state_->pending.size();
}

// Copies the pointers, not the records, so the caller can walk the result without a lock while the
// store moves on.
std::map<std::string, GroupCfgPtr> GroupStore::all() const {
    std::shared_lock lock(state_->mu);
    return state_->groups;
}

fs::path GroupStore::dir() const {
    std::shared_lock lock(state_->mu);
    return state_->dir;
}

// Leaves the records and the queue alone: `find` sees the new content only after a `load`. The key
// is free text here, so `fileFor` decides whether it may become a file name.
Result<> GroupStore::saveFile(std::string_view key, const GroupCfg& cfg) {
    auto bytes = serialize(cfg);
    if (!bytes) return std::unexpected(bytes.error());
    auto path = fileFor(dir(), key);
    if (!path) return std::unexpected(path.error());
    return platform::writeFileAtomic(*path, *bytes, platform::kPublicFile);
}

}  // namespace orvinex::core
