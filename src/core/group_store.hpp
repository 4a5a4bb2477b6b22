#pragma once
// The store that keeps the groups' configuration records (`GroupCfg`, core/group_cfg.hpp) in
// memory and writes them, one JSON file per group, through a deferred write queue.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/stores.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "core/group_cfg.hpp"
#include "core/group_settings.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::core {

// Records keyed by the group number as decimal text. Records are shared, immutable
// snapshots: a reader keeps its snapshot as long as it likes, and a change is a whole new
// record handed to `save` (or made through `update`). Writes are deferred: `save` queues the
// serialised record and the flush loop writes the queue every `flushPeriod`; `commit` is
// the one change that is written at once.
class GroupStore : public core::ManagedStore {
public:
    static constexpr std::chrono::milliseconds kFlushPeriod{10000};

    explicit GroupStore(std::filesystem::path dir, std::chrono::milliseconds flushPeriod = kFlushPeriod);
    ~GroupStore() override;
    GroupStore(const GroupStore&) = delete;
    GroupStore& operator=(const GroupStore&) = delete;

    // The record of a group, or nullptr; creates nothing.
    GroupCfgPtr find(int64_t group) const;
    // The record of a group; an unknown group gets a record with the defaults, which is
    // queued for writing.
    GroupCfgPtr get(int64_t group);
    // Replaces the record and queues it, replacing an older queued form. Fails only when
    // the record cannot be serialised; then nothing changes.
    Result<> save(int64_t group, const GroupCfg& cfg);
    // Applies a change to the current record (created when absent) and saves the result.
    // Changes made through `update` never lose one another.
    Result<GroupCfgPtr> update(int64_t group, const std::function<void(GroupCfg&)>& change);
    // As `update`, but the group's file is written before it returns (and the group's
    // queued write dropped), so a success means the change survives a crash. Writes of a
    // group never overtake one another: the file is never left older than the record.
    // When the write fails the record is changed all the same, the write stays queued for
    // the next flush, and the error is returned.
    Result<GroupCfgPtr> commit(int64_t group, const std::function<void(GroupCfg&)>& change);
    // As `commit`, for a change that may be refused (a front-end's patch): the change works on
    // a copy of the record (or of the defaults, for a group without one), and a refusal is
    // returned with nothing changed or created.
    Result<GroupCfgPtr> commitChecked(int64_t group, const std::function<Result<>(GroupCfg&)>& change);

    // Writes every queued record. A write that fails stays queued for the next flush
    // (unless a newer form was queued meanwhile).
    void flush() override;
    // Reads every "*.json" file of the folder into the records (creating the folder).
    // A group file that cannot be read or parsed is reported, kept aside as
    // "<n>.json.bad-<time>" when it can be read, and not written over until a change of
    // that group's settings is saved; other files that are no group record are skipped.
    Result<> load();
    // Points the store at another folder: empties the records and the write queue and
    // loads that folder. Stop the loop and flush before.
    void repoint(const std::filesystem::path& dir) override;
    // As repoint, reporting a folder that cannot be created or listed.
    Result<> repointAndLoad(const std::filesystem::path& dir);

    // Starts the flush loop; Stop ends it (idempotent; no final flush).
    void Start() override;
    void Stop() override;

    // Number of records (every "*.json" file of the folder counts) and of queued writes.
    std::size_t count() const;
    std::size_t size() const { return count(); }
    std::size_t pendingCount() const;
    // A copy of the record map.
    std::map<std::string, GroupCfgPtr> all() const;
    std::filesystem::path dir() const;

    // Serialises a record and writes dir/key.json at once (the legacy migration).
    Result<> saveFile(std::string_view key, const GroupCfg& cfg);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::chrono::milliseconds flushPeriod_;
    std::mutex loopMu_;
    platform::TaskScope scope_{"群配置写入"};
    std::shared_ptr<platform::Loop> loop_;
    // Serialises update and commit. Lock order: updateMu_, then State::flushMu, then State::mu.
    std::mutex updateMu_;
};

}  // namespace orvinex::core
