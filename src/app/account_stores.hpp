#pragma once
// The stores that live in the active account's data folder (group records, counters, the
// rewrite of failed writes) and move with it when the operator switches or renames the
// account. A move is a row of steps, each ending when its work has: no step waits for a
// time to pass.

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "core/stores.hpp"

namespace orvinex::app {

class AccountStores {
public:
    // Folders are given relative to `baseDir`.
    explicit AccountStores(std::filesystem::path baseDir) : baseDir_(std::move(baseDir)) {}

    void add(std::shared_ptr<core::ManagedStore> store);
    // No store yet (before start-up built them).
    bool empty() const;

    // Writes everything pending now.
    void flush();
    // Ends the flush loops (shutdown).
    void stop();

    // The first steps of a move: stops the flush loops, then writes what is pending into
    // the current folder. A store's flush runs one at a time with its loop's rounds, so
    // when hold returns no round is under way and nothing is left to write.
    void hold();
    // The last steps: points every store at `dir` (each empties itself and loads that
    // folder) and starts the flush loops again.
    void resume(const std::filesystem::path& dir);
    // hold, then resume on `dir`.
    void moveTo(const std::filesystem::path& dir);

private:
    std::vector<std::shared_ptr<core::ManagedStore>> all() const;

    std::filesystem::path baseDir_;
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<core::ManagedStore>> stores_;
};

}  // namespace orvinex::app
