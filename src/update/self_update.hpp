#pragma once
// "更新程序": a global master updates the running program from a group. The update server's
// manifest names the newest file for this executable; the file is downloaded next to the
// executable while it is hashed and checked against the manifest's SHA-256. Then the
// program shuts down as it does on SIGTERM (every store written, links closed) and the new
// file is started in the old one's place (see handover.hpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "group/engine.hpp"
#include "group/registry.hpp"

namespace orvinex::update {

namespace fs = std::filesystem;

// The running program's version.
inline constexpr std::string_view kVersion = ORVINEX_VERSION;

// 1, 0 or -1: "v2.6.1" equals "2.6.1.0" and is older than "v2.10"; a part that is not a
// number counts as 0.
int compareVer(std::string_view a, std::string_view b);

// One entry of the manifest.
struct UpdFile {
    std::string name;
    std::string ver;
    std::string url;
    std::string sha256;
};

struct UpdateLimits {
    std::chrono::milliseconds manifestTimeout{std::chrono::seconds(20)};
    std::size_t manifestMaxBytes = std::size_t{1} << 20;
    std::chrono::milliseconds downloadTimeout{std::chrono::minutes(15)};
    std::uint64_t downloadMaxBytes = std::uint64_t{512} << 20;
};

// The manifest entry named `name` from <base>/update/manifest.json. Only https:// unless
// `allowHttp`.
Result<UpdFile> fetchManifestEntry(const std::string& base, bool allowHttp, const std::string& name,
                                   const UpdateLimits& limits);

// Downloads `url` to target + ".part" in chunks while hashing it, checks the digest and
// renames the file to `target`. Nothing is left behind on failure. `keepGoing` is asked
// between chunks (false stops the download).
Result<> downloadUpdate(const std::string& url, const fs::path& target, const std::string& sha256, bool allowHttp,
                        const UpdateLimits& limits, const std::function<bool()>& keepGoing = {});

// The executable's file name; "orvinex" when it cannot be determined.
std::string exeName(const fs::path& exe);

// What the update needs from the program around it.
struct UpdateHost {
    fs::path exe;  // the running executable
    // Writes every store now.
    std::function<void()> flushAllStores;
    // Shuts the program down as on SIGTERM, then starts `newFile` in the executable's place.
    std::function<void(const fs::path& newFile)> handOver;
    UpdateLimits limits;
};

class SelfUpdate final : public group::Feature {
public:
    SelfUpdate(group::Engine& eng, UpdateHost host) : eng_(eng), host_(std::move(host)) {}
    std::string_view name() const override { return "在线更新"; }
    void wire(group::Registry& reg) override;
    void Stop() override { stopping_ = true; }

    // The whole procedure, reporting into the event's group; runs in a task.
    void runSelfUpdate(const onebot::Event& e);

private:
    group::Engine& eng_;
    UpdateHost host_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
};

}  // namespace orvinex::update
