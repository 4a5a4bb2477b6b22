#pragma once
// The strike ledger's file backend.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "moderation/strike_ledger.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::moderation {

inline constexpr std::string_view kStrikeFile = "违规记录.json";

// "违规记录.json" in the account folder, written whole (through a temporary file renamed
// over the old one) in a task of the given scope, a moment after a change. A file that
// cannot be decoded is kept aside and the ledger starts empty; one that cannot be read is
// never written over.
class StrikeFile final : public StrikeBackend {
public:
    static constexpr std::chrono::milliseconds kWriteDelay{1000};

    StrikeFile(std::function<std::filesystem::path()> folder, platform::TaskScope& scope);
    Result<StrikeBook> load() override;
    void put(int64_t group, int64_t member, const std::vector<Strike>& strikes) override;
    bool flush() override;

    static std::string encode(const StrikeBook& book);
    static Result<StrikeBook> decode(std::string_view text);

private:
    void write();

    std::function<std::filesystem::path()> folder_;
    platform::TaskScope& scope_;
    // The changes handed over and not yet taken by a write: the caller only waits for this.
    std::mutex mu_;
    StrikeBook changes_;
    bool queued_ = false;
    // What the file holds (or is about to), owned by the writes.
    std::mutex writeMu_;
    StrikeBook book_;
    std::filesystem::path file_;  // the file loaded, where the writes go
    bool held_ = false;           // the file could not be read: never written over
    bool dirty_ = false;          // the last write failed
};

}  // namespace orvinex::moderation
