#include "group/action_store.hpp"

#include <array>
#include <limits>

#include "core/account_db.hpp"

namespace orvinex::group {

using platform::SqliteStatement;
using platform::SqliteTransaction;

namespace {

constexpr std::string_view kStore = "actions";

// The record's schema, one step per version (a new version appends a step).
constexpr std::array<std::string_view, 1> kSchema = {R"sql(
CREATE TABLE actions (
  id INTEGER PRIMARY KEY,
  grp INTEGER NOT NULL,
  n INTEGER NOT NULL,
  at INTEGER NOT NULL,
  target INTEGER NOT NULL,
  undoes INTEGER NOT NULL,
  result TEXT NOT NULL,
  undone INTEGER NOT NULL DEFAULT 0,
  entry TEXT NOT NULL
);
CREATE UNIQUE INDEX actions_by_number ON actions (grp, n);
CREATE INDEX actions_by_member ON actions (grp, target, n);
CREATE INDEX actions_by_undo ON actions (grp, undoes) WHERE undoes <> 0;
CREATE INDEX actions_by_time ON actions (at);
CREATE TABLE action_groups (grp INTEGER PRIMARY KEY, last INTEGER NOT NULL, total INTEGER NOT NULL);
CREATE TRIGGER actions_added AFTER INSERT ON actions BEGIN
  INSERT INTO action_groups (grp, last, total) VALUES (NEW.grp, NEW.n, 1)
  ON CONFLICT (grp) DO UPDATE SET last = max(last, excluded.last), total = total + 1;
END;
CREATE TRIGGER actions_dropped AFTER DELETE ON actions BEGIN
  UPDATE action_groups SET total = total - 1 WHERE grp = OLD.grp;
END;
CREATE TRIGGER actions_undo_added AFTER INSERT ON actions WHEN NEW.undoes <> 0 AND NEW.result = 'ok' BEGIN
  UPDATE actions SET undone = 1 WHERE grp = NEW.grp AND n = NEW.undoes;
END;
CREATE TRIGGER actions_undo_done AFTER UPDATE OF result ON actions WHEN NEW.undoes <> 0 AND NEW.result = 'ok' BEGIN
  UPDATE actions SET undone = 1 WHERE grp = NEW.grp AND n = NEW.undoes;
END;
)sql"};
// ('ok' above is kResultOk: an undo that succeeded marks the entry it undid.)

// The columns every read takes. The indexes are named: without statistics the planner would
// walk a whole group by number instead of a member's entries.
#define ORVINEX_ENTRY_COLUMNS "SELECT a.entry, a.result, a.undone FROM actions a "

constexpr std::string_view kInsert =
    "INSERT INTO actions (grp, n, at, target, undoes, result, entry) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kInsertKeep =
    "INSERT INTO actions (grp, n, at, target, undoes, result, entry) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT DO NOTHING";
constexpr std::string_view kSetResult = "UPDATE actions SET result = ?3 WHERE grp = ?1 AND n = ?2";
constexpr std::string_view kEntry = ORVINEX_ENTRY_COLUMNS "WHERE a.grp = ?1 AND a.n = ?2";
constexpr std::string_view kNewest = ORVINEX_ENTRY_COLUMNS "WHERE a.grp = ?1 AND a.n < ?2 ORDER BY a.n DESC LIMIT ?3";
constexpr std::string_view kNewestOf =
    "SELECT a.entry, a.result, a.undone FROM actions a INDEXED BY actions_by_member "
    "WHERE a.grp = ?1 AND a.target = ?4 AND a.n < ?2 ORDER BY a.n DESC LIMIT ?3";
constexpr std::string_view kTotal = "SELECT total FROM action_groups WHERE grp = ?1";
constexpr std::string_view kTotalOf =
    "SELECT COUNT(*) FROM actions INDEXED BY actions_by_member WHERE grp = ?1 AND target = ?2";
constexpr std::string_view kPending =
    "SELECT n FROM actions INDEXED BY actions_by_undo WHERE grp = ?1 AND undoes = ?2 AND undoes <> 0 AND result = ?3";
constexpr std::string_view kLast = "SELECT grp, last FROM action_groups";
constexpr std::string_view kDrop =
    "DELETE FROM actions WHERE id IN (SELECT id FROM actions WHERE at < ?1 ORDER BY at LIMIT ?2)";

#undef ORVINEX_ENTRY_COLUMNS

// Resets a statement however the function using it ends.
struct Resetting {
    SqliteStatement& q;
    ~Resetting() { q.reset(); }
};

}  // namespace

Result<std::unique_ptr<ActionStore>> ActionStore::open(const std::filesystem::path& accountFolder) {
    auto db = core::openAccountDb(accountFolder);
    if (!db) return std::unexpected(db.error());
    if (auto r = platform::migrateSchema(*db, kStore, kSchema); !r) return std::unexpected(r.error());
    std::unique_ptr<ActionStore> store(new ActionStore(std::move(*db)));
    if (auto r = store->prepare(); !r) return std::unexpected(r.error());
    return store;
}

Result<> ActionStore::prepare() {
    const std::pair<SqliteStatement*, std::string_view> all[] = {
        {&insert_, kInsert}, {&insertKeep_, kInsertKeep}, {&setResult_, kSetResult}, {&entry_, kEntry},
        {&newest_, kNewest}, {&newestOf_, kNewestOf},     {&total_, kTotal},         {&totalOf_, kTotalOf},
        {&pending_, kPending}, {&last_, kLast},           {&drop_, kDrop},
    };
    for (auto [stmt, sql] : all) {
        auto q = db_.prepare(sql);
        if (!q) return std::unexpected(q.error());
        *stmt = std::move(*q);
    }
    return {};
}

Result<std::map<int64_t, int64_t>> ActionStore::lastNumbers() {
    Resetting guard{last_};
    std::map<int64_t, int64_t> out;
    for (;;) {
        auto row = last_.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        out[last_.int64(0)] = last_.int64(1);
    }
}

Result<> ActionStore::write(std::span<const LogEntry* const> entries, std::span<const ActionResult* const> results,
                            bool keepExisting) {
    auto txn = SqliteTransaction::begin(db_);
    if (!txn) return std::unexpected(txn.error());
    for (const LogEntry* e : entries)
        if (auto r = insert(*e, keepExisting); !r) return r;
    for (const ActionResult* r : results)
        if (auto done = setResult(r->group, r->n, r->result); !done) return done;
    return txn->commit();
}

Result<> ActionStore::insert(const LogEntry& e, bool keepExisting) {
    SqliteStatement& q = keepExisting ? insertKeep_ : insert_;
    const std::string json = toJson(e).dump(-1, ' ', false, Json::error_handler_t::replace);
    q.bind(1, e.group).bind(2, e.n).bind(3, e.at).bind(4, e.target).bind(5, e.undoes);
    q.bind(6, e.result).bind(7, json);
    return q.run();
}

Result<> ActionStore::setResult(int64_t group, int64_t n, std::string_view result) {
    setResult_.bind(1, group).bind(2, n).bind(3, result);
    return setResult_.run();
}

Result<std::vector<LogEntry>> ActionStore::rows(SqliteStatement& q) {
    Resetting guard{q};
    std::vector<LogEntry> out;
    for (;;) {
        auto row = q.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        Json j = Json::parse(q.textView(0), nullptr, false);
        auto e = entryFromJson(j);
        if (!e) continue;  // not written by this program: left out
        e->result = q.text(1);
        e->undone = q.int64(2) != 0;
        out.push_back(std::move(*e));
    }
}

Result<std::optional<LogEntry>> ActionStore::entry(int64_t group, int64_t n) {
    entry_.bind(1, group).bind(2, n);
    auto found = rows(entry_);
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return std::optional<LogEntry>();
    return std::optional<LogEntry>(std::move(found->front()));
}

Result<std::vector<LogEntry>> ActionStore::newest(int64_t group, std::optional<int64_t> target, int64_t before,
                                                  std::size_t limit) {
    SqliteStatement& q = target ? newestOf_ : newest_;
    q.bind(1, group).bind(2, before > 0 ? before : std::numeric_limits<int64_t>::max());
    q.bind(3, static_cast<int64_t>(limit));
    if (target) q.bind(4, *target);
    return rows(q);
}

Result<std::size_t> ActionStore::count(int64_t group, std::optional<int64_t> target) {
    SqliteStatement& q = target ? totalOf_ : total_;
    Resetting guard{q};
    q.bind(1, group);
    if (target) q.bind(2, *target);
    auto row = q.step();
    if (!row) return std::unexpected(row.error());
    return *row ? static_cast<std::size_t>(q.int64(0)) : 0u;
}

Result<std::vector<int64_t>> ActionStore::pendingUndos(int64_t group, int64_t n) {
    Resetting guard{pending_};
    pending_.bind(1, group).bind(2, n).bind(3, kResultPending);
    std::vector<int64_t> out;
    for (;;) {
        auto row = pending_.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        out.push_back(pending_.int64(0));
    }
}

Result<std::size_t> ActionStore::dropBefore(int64_t at, std::size_t limit) {
    auto txn = SqliteTransaction::begin(db_);
    if (!txn) return std::unexpected(txn.error());
    drop_.bind(1, at).bind(2, static_cast<int64_t>(limit));
    if (auto r = drop_.run(); !r) return std::unexpected(r.error());
    const auto dropped = static_cast<std::size_t>(db_.changes());
    if (auto r = txn->commit(); !r) return std::unexpected(r.error());
    return dropped;
}

}  // namespace orvinex::group
