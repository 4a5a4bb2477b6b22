#include "core/group_store.hpp"

#include <algorithm>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "core/log.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace orvinex::core {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Record operations

void GroupCfg::turnVerifyOn() {
    verify_on = true;
    if (!verify_recall_others) verify_recall_others = true;
}

std::string GroupCfg::modeText() const {
    if (mode == "kick") return "撤回+踢出";
    if (mode == "mute") return "撤回+禁言";
    return "仅撤回";
}

std::string GroupCfg::selfRecallText() const {
    if (self_recall_seconds > 0) return fmt::format("{} 秒", self_recall_seconds);
    return "关闭";
}

std::string GroupCfg::joinReject() const {
    if (!trimView(join_reject_text).empty()) return join_reject_text;
    return "很抱歉，你暂未通过本群入群审核";
}

WordHit GroupCfg::matchWords(std::string_view text) const { return matcher.get(*this).match(text); }

const WordMatcher& GroupCfg::MatcherCache::get(const GroupCfg& cfg) const {
    if (const WordMatcher* built = ready_.load(std::memory_order_acquire)) return *built;
    std::lock_guard lock(mu_);
    if (!matcher_) {
        matcher_ = sharedMatcher(cfg.precise, cfg.fuzzy);
        ready_.store(matcher_.get(), std::memory_order_release);
    }
    return *matcher_;
}

std::pair<std::size_t, std::size_t> GroupCfg::clearAll() {
    std::pair<std::size_t, std::size_t> sizes{fuzzy.size(), precise.size()};
    fuzzy.clear();
    precise.clear();
    return sizes;
}

// ---------------------------------------------------------------------------------------
// JSON form. One list of the keys drives both directions, so the file's key order and the
// set of keys read can never drift apart.

namespace {

template <typename Rec, typename T>
concept RecordOf = std::is_same_v<std::remove_const_t<Rec>, T>;

template <typename T>
concept ElementRecord = std::is_same_v<T, QaPair> || std::is_same_v<T, TargetEntry> ||
                        std::is_same_v<T, SchedTask> || std::is_same_v<T, LoopTask> ||
                        std::is_same_v<T, CardLock>;

template <RecordOf<QaPair> Rec, typename Fn>
void fields(Rec& r, Fn&& f) {
    f("q", r.q);
    f("a", r.a);
}

template <RecordOf<TargetEntry> Rec, typename Fn>
void fields(Rec& r, Fn&& f) {
    f("user_id", r.user_id);
    f("act", r.act);
}

template <RecordOf<SchedTask> Rec, typename Fn>
void fields(Rec& r, Fn&& f) {
    f("hour", r.hour);
    f("minute", r.minute);
    f("text", r.text);
}

template <RecordOf<LoopTask> Rec, typename Fn>
void fields(Rec& r, Fn&& f) {
    f("interval", r.interval);
    f("text", r.text);
    f("next", r.next);
}

template <RecordOf<CardLock> Rec, typename Fn>
void fields(Rec& r, Fn&& f) {
    f("qq", r.qq);
    f("card", r.card);
}

// Marks the keys left out of the file while empty: a text, or a choice never made.
struct OmitEmpty {};

template <RecordOf<GroupCfg> Rec, typename Fn>
void fields(Rec& c, Fn&& f) {
    f("script_on", c.script_on);
    f("detect_on", c.detect_on);
    f("notice_on", c.notice_on);
    f("punish_on", c.punish_on);
    f("mode", c.mode);
    f("mute_seconds", c.mute_seconds);
    f("self_recall_seconds", c.self_recall_seconds);
    f("fuzzy", c.fuzzy);
    f("precise", c.precise);
    f("perm_on", c.perm_on);
    f("extra_perms", c.extra_perms);
    f("blacklist", c.blacklist);
    f("whitelist", c.whitelist);
    f("black_kick", c.black_kick);
    f("black_notice", c.black_notice);
    f("kick_blocks_rejoin", c.kick_blocks_rejoin);
    f("stats_on", c.stats_on);
    f("invite_on", c.invite_on);
    f("join_notice_on", c.join_notice_on);
    f("leave_notice_on", c.leave_notice_on);
    f("kick_notice_on", c.kick_notice_on);
    f("promote_notice_on", c.promote_notice_on);
    f("join_notice_text", c.join_notice_text);
    f("leave_notice_text", c.leave_notice_text);
    f("kick_notice_text", c.kick_notice_text);
    f("promote_notice_text", c.promote_notice_text);
    f("recall_notice_on", c.recall_notice_on);
    f("recall_card_on", c.recall_card_on);
    f("recall_link_on", c.recall_link_on);
    f("recall_num_on", c.recall_num_on);
    f("recall_merge_on", c.recall_merge_on);
    f("recall_qr_on", c.recall_qr_on);
    f("num_digits", c.num_digits);
    f("recall_ban_secs", c.recall_ban_secs);
    f("recall_action", c.recall_action);
    f("leave_recall_on", c.leave_recall_on);
    f("kick_recall_on", c.kick_recall_on);
    f("join_ask_on", c.join_ask_on);
    f("join_black_on", c.join_black_on);
    f("join_level_on", c.join_level_on);
    f("join_audit_level", c.join_audit_level);
    f("join_reject_text", c.join_reject_text);
    f("join_default_act", c.join_default_act);
    f("reply_mode", c.reply_mode, OmitEmpty{});
    f("checkin_ok_text", c.checkin_ok_text);
    f("checkin_fail_text", c.checkin_fail_text);
    f("checkin_word", c.checkin_word);
    f("qa_on", c.qa_on);
    f("qa_interval", c.qa_interval);
    f("qa_fuzzy", c.qa_fuzzy);
    f("qa_precise", c.qa_precise);
    f("target_on", c.target_on);
    f("target_tip_off", c.target_tip_off);
    f("target_mute_secs", c.target_mute_secs);
    f("target_list", c.target_list);
    f("menu_perm_on", c.menu_perm_on);
    f("chime_on", c.chime_on);
    f("chime_image", c.chime_image);
    f("sched_on", c.sched_on);
    f("loop_on", c.loop_on);
    f("sched_tasks", c.sched_tasks);
    f("loop_tasks", c.loop_tasks);
    f("verify_on", c.verify_on);
    f("verify_mode", c.verify_mode);
    f("verify_member_ctl", c.verify_member_ctl);
    f("member_limit", c.member_limit);
    f("verify_max_err", c.verify_max_err);
    f("verify_timeout", c.verify_timeout);
    f("verify_ok_tip", c.verify_ok_tip);
    f("verify_time_tip", c.verify_time_tip);
    f("verify_recall_others", c.verify_recall_others, OmitEmpty{});
    f("card_tip_on", c.card_tip_on);
    f("card_check_on", c.card_check_on);
    f("card_join_on", c.card_join_on);
    f("raid_on", c.raid_on);
    f("raid_joins", c.raid_joins);
    f("raid_hits", c.raid_hits);
    f("raid_minutes", c.raid_minutes);
    f("card_speak_on", c.card_speak_on);
    f("card_lock_on", c.card_lock_on);
    f("card_mayi", c.card_mayi);
    f("card_bad_words", c.card_bad_words);
    f("card_check_mute", c.card_check_mute);
    f("card_check_act", c.card_check_act);
    f("card_locks", c.card_locks);
    f("summon_on", c.summon_on);
    f("summon_list", c.summon_list);
    f("music_on", c.music_on);
    f("music_cool", c.music_cool);
    f("offi_on", c.offi_on);
    f("offi_mode", c.offi_mode);
    f("offi_app_id", c.offi_app_id);
    f("offi_open_id", c.offi_open_id);
    f("offi_open_ids", c.offi_open_ids);
    f("offi_top_img", c.offi_top_img);
}

// Writing.

OrderedJson encode(bool v) { return v; }
OrderedJson encode(int64_t v) { return v; }
OrderedJson encode(const std::string& v) { return v; }
OrderedJson encode(const std::map<std::string, std::string>& m) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [k, v] : m) out[k] = v;  // sorted by key
    return out;
}
template <ElementRecord Rec>
OrderedJson encode(const Rec& r) {
    OrderedJson out = OrderedJson::object();
    fields(r, [&](std::string_view key, const auto& v) { out[std::string(key)] = encode(v); });
    return out;
}
template <typename T>
OrderedJson encode(const std::vector<T>& list) {
    OrderedJson out = OrderedJson::array();
    for (const auto& v : list) out.push_back(encode(v));
    return out;
}
template <typename T>
OrderedJson encode(const std::optional<T>& v) {
    return v ? encode(*v) : OrderedJson(nullptr);
}

// Reading, as the files have always been read: null leaves a scalar as it is and makes a
// list empty (or absent, for the lists that may be absent); a value of another kind fails.

bool decode(const Json& j, bool& out) {
    if (j.is_null()) return true;
    if (!j.is_boolean()) return false;
    out = j.get<bool>();
    return true;
}
bool decode(const Json& j, int64_t& out) {
    if (j.is_null()) return true;
    auto v = jsonInt64(j);
    if (!v) return false;
    out = *v;
    return true;
}
bool decode(const Json& j, std::string& out) {
    if (j.is_null()) return true;
    if (!j.is_string()) return false;
    out = j.get<std::string>();
    return true;
}
bool decode(const Json& j, std::map<std::string, std::string>& out) {
    if (!j.is_object()) return false;
    std::map<std::string, std::string> m;
    for (const auto& [k, v] : j.items()) {
        std::string s;
        if (!decode(v, s)) return false;
        m[k] = std::move(s);
    }
    out = std::move(m);
    return true;
}
template <ElementRecord Rec>
bool decode(const Json& j, Rec& out) {
    if (j.is_null()) return true;
    if (!j.is_object()) return false;
    bool ok = true;
    fields(out, [&](std::string_view key, auto& v) {
        auto it = j.find(key);
        if (ok && it != j.end()) ok = decode(*it, v);
    });
    return ok;
}
template <typename T>
bool decode(const Json& j, std::vector<T>& out) {
    if (j.is_null()) {
        out.clear();
        return true;
    }
    if (!j.is_array()) return false;
    std::vector<T> list(j.size());
    for (std::size_t i = 0; i < list.size(); ++i)
        if (!decode(j[i], list[i])) return false;
    out = std::move(list);
    return true;
}
template <typename T>
bool decode(const Json& j, std::optional<T>& out) {
    if (j.is_null()) {
        out.reset();
        return true;
    }
    T v{};
    if (!decode(j, v)) return false;
    out = std::move(v);
    return true;
}

}  // namespace

OrderedJson toJson(const GroupCfg& cfg) {
    OrderedJson out = OrderedJson::object();
    auto put = [&](std::string_view key, const auto& v, auto... omit) {
        if constexpr (sizeof...(omit) > 0) {
            if constexpr (requires { v.empty(); }) {
                if (v.empty()) return;
            } else if (!v) {
                return;
            }
        }
        out[std::string(key)] = encode(v);
    };
    fields(cfg, put);
    return out;
}

Result<GroupCfg> groupCfgFromJson(const Json& j) {
    GroupCfg cfg;
    if (j.is_null()) return cfg;
    if (!j.is_object()) return fail("json: cannot unmarshal {} into GroupCfg", j.type_name());
    std::string_view bad;
    fields(cfg, [&](std::string_view key, auto& v, auto...) {
        auto it = j.find(key);
        if (bad.empty() && it != j.end() && !decode(*it, v)) bad = key;
    });
    if (!bad.empty()) return fail("json: cannot unmarshal {} into field {}", j.at(std::string(bad)).type_name(), bad);
    return cfg;
}

Result<std::string> serialize(const GroupCfg& cfg) {
    try {
        return dumpIndented(toJson(cfg));
    } catch (const std::exception& e) {
        return fail("序列化群配置失败: {}", e.what());
    }
}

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
        taken.swap(pending);
        folder = dir;
        gen = generation;
    }
    for (auto& [key, bytes] : taken) {
        auto path = fileFor(folder, key);
        if (path && platform::writeFileAtomic(*path, bytes, platform::kPublicFile)) continue;
        std::unique_lock lock(mu);
        if (generation == gen) pending.try_emplace(key, std::move(bytes));  // a newer form wins
    }
}

GroupStore::GroupStore(fs::path dir, std::chrono::milliseconds flushPeriod)
    : state_(std::make_shared<State>()), flushPeriod_(flushPeriod) {
    state_->dir = std::move(dir);
}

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
    std::lock_guard serial(updateMu_);
    GroupCfg cfg = *get(group);
    change(cfg);
    auto bytes = serialize(cfg);
    if (!bytes) return std::unexpected(bytes.error());
    auto record = std::make_shared<const GroupCfg>(std::move(cfg));
    const std::string key = keyOf(group);
    // Holding flushMu, no flush is between taking an older form and writing it, and none
    // can start before this write is done; a form saved meanwhile is queued after it.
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

void GroupStore::repoint(const fs::path& dir) { (void)repointAndLoad(dir); }

void GroupStore::Start() {
    std::lock_guard lock(loopMu_);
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

std::size_t GroupStore::pendingCount() const {
    std::shared_lock lock(state_->mu);
    return state_->pending.size();
}

std::map<std::string, GroupCfgPtr> GroupStore::all() const {
    std::shared_lock lock(state_->mu);
    return state_->groups;
}

fs::path GroupStore::dir() const {
    std::shared_lock lock(state_->mu);
    return state_->dir;
}

Result<> GroupStore::saveFile(std::string_view key, const GroupCfg& cfg) {
    auto bytes = serialize(cfg);
    if (!bytes) return std::unexpected(bytes.error());
    auto path = fileFor(dir(), key);
    if (!path) return std::unexpected(path.error());
    return platform::writeFileAtomic(*path, *bytes, platform::kPublicFile);
}

}  // namespace orvinex::core
