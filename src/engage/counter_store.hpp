#pragma once
// What the three counter stores share: one JSON file per group in the account's data
// folder, loaded on first use and kept in memory, changed groups marked dirty and written
// back by a flush loop (every 10 seconds). A file that cannot be decoded is set aside (and
// the group starts empty); a file that cannot be read is left untouched and never
// overwritten. Re-pointing writes what is pending to the old folder first, under the same
// lock that counting takes, so nothing counted before the switch is lost.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/stores.hpp"
#include "platform/clock.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::engage {

namespace fs = std::filesystem;

struct CounterStoreOptions {
    std::chrono::milliseconds flushPeriod{10'000};
    const platform::Clock* clock = &platform::systemClock();
};

class CounterStore : public core::ManagedStore {
public:
    ~CounterStore() override;
    CounterStore(const CounterStore&) = delete;
    CounterStore& operator=(const CounterStore&) = delete;

    void Start() override;
    void Stop() override;
    // Writes every dirty group; a failed write stays dirty for the next round.
    void flush() override;
    // Writes what is pending to the old folder, then empties the store and points it at dir.
    void repoint(const fs::path& dir) override;
    fs::path dir() const;
    // The file of a group.
    fs::path fileOf(int64_t group) const;
    // Groups waiting to be written.
    std::size_t dirtyCount() const;

protected:
    CounterStore(std::string name, std::string tag, std::string suffix, fs::path dir, CounterStoreOptions options);

    // Under mu_: loads the group's file when the group is not in memory yet.
    void ensure(const std::string& key);
    void markDirty(const std::string& key) { dirty_.insert(key); }
    // Local calendar time now.
    std::tm localNow() const;

    // The record hooks, all called under mu_.
    virtual bool has(const std::string& key) const = 0;
    virtual void createEmpty(const std::string& key) = 0;
    // Replaces the group's record by the file's content; an error leaves no record.
    virtual Result<> decode(const std::string& key, const Json& j) = 0;
    virtual std::string encode(const std::string& key) const = 0;
    virtual void dropAll() = 0;

    mutable std::mutex mu_;

private:
    void flushLocked();
    void setAside(const std::string& key, const fs::path& file, const std::string& why);

    std::string name_;
    std::string tag_;
    std::string suffix_;
    fs::path dir_;
    CounterStoreOptions opts_;
    std::set<std::string> dirty_;
    std::set<std::string> held_;  // files that could not be read: never overwritten
    std::mutex loopMu_;
    platform::TaskScope scope_;
    std::shared_ptr<platform::Loop> loop_;
};

}  // namespace orvinex::engage
