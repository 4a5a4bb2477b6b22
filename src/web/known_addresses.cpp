#include "web/known_addresses.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "core/log.hpp"
#include "platform/files.hpp"

namespace orvinex::web {

namespace fs = std::filesystem;

namespace {
int64_t unixOf(platform::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
}  // namespace

KnownAddresses::KnownAddresses(std::function<fs::path()> file, std::chrono::hours life, std::size_t max)
    : file_(std::move(file)), life_(life), max_(max) {}

void KnownAddresses::loadLocked() {
    const fs::path file = file_ ? file_() : fs::path();
    if (loadedOnce_ && file == loaded_) return;
    loadedOnce_ = true;
    loaded_ = file;
    last_.clear();
    if (file.empty()) return;
    std::error_code ec;
    if (!fs::exists(file, ec)) return;
    auto text = platform::readFile(file);
    auto parsed = text ? parseJson(*text) : Result<Json>(std::unexpected(text.error()));
    if (!parsed || !parsed->is_object() || !(*parsed)["addresses"].is_object()) {
        core::logErr("[远程]", "读取 {} 失败，近期登录的地址从空开始", file.filename().string());
        return;
    }
    for (const auto& [address, at] : (*parsed)["addresses"].items())
        if (at.is_number_integer()) last_[address] = at.get<int64_t>();
}

void KnownAddresses::pruneLocked(platform::TimePoint now) {
    const int64_t oldest = unixOf(now) - std::chrono::duration_cast<std::chrono::seconds>(life_).count();
    std::erase_if(last_, [&](const auto& kv) { return kv.second <= oldest; });
    while (last_.size() > max_) {
        auto first = std::min_element(last_.begin(), last_.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; });
        last_.erase(first);
    }
}

bool KnownAddresses::known(const std::string& address, platform::TimePoint now) {
    std::lock_guard lock(mu_);
    loadLocked();
    auto it = last_.find(address);
    return it != last_.end() && unixOf(now) - it->second < std::chrono::duration_cast<std::chrono::seconds>(life_).count();
}

void KnownAddresses::remember(const std::string& address, platform::TimePoint now) {
    std::lock_guard lock(mu_);
    loadLocked();
    last_[address] = unixOf(now);
    pruneLocked(now);
    if (loaded_.empty()) return;
    OrderedJson doc{{"addresses", OrderedJson::object()}};
    for (const auto& [a, at] : last_) doc["addresses"][a] = at;
    if (auto r = platform::writeFileAtomic(loaded_, dumpIndented(doc), platform::kSecretFile); !r)
        core::logErr("[远程]", "保存 {} 失败: {}", loaded_.filename().string(), r.error());
}

std::size_t KnownAddresses::size() {
    std::lock_guard lock(mu_);
    loadLocked();
    return last_.size();
}

}  // namespace orvinex::web
