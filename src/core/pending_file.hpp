#pragma once
// Work that waits across a restart ("pending.json" in the account folder): open join
// verifications and parked join requests. Each feature owns one section of the file; a
// change of a section writes the whole file at once, through a temporary file renamed
// over the old one.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/clock.hpp"

namespace orvinex::core {

inline constexpr std::string_view kPendingFile = "pending.json";

class PendingFile {
public:
    // `folder` gives the account folder at the time of each read or write (it follows
    // account switches); `clock` stamps the names of damaged files kept aside.
    explicit PendingFile(std::function<std::filesystem::path()> folder,
                         const platform::Clock& clock = platform::systemClock());

    // The section as the file holds it; null when the file or the section is missing or
    // unreadable (a damaged file is logged and kept aside as "pending.json.bad-<time>",
    // each one under a name of its own).
    Json read(const std::string& section);
    // Replaces a section and writes the file. When the write fails the section is kept and
    // the file is written again by retry.
    Result<> write(const std::string& section, Json value);
    // Writes the file again when its last write failed; true when nothing is left to write.
    bool retry();

private:
    std::filesystem::path path() const;
    std::function<std::filesystem::path()> folder_;
    const platform::Clock& clock_;
    std::mutex mu_;
    Json doc_;
    std::filesystem::path loaded_;
    bool dirty_ = false;  // the last write of loaded_ failed
};

}  // namespace orvinex::core
