#include "core/pending_file.hpp"

#include <system_error>

#include "core/log.hpp"
#include "platform/files.hpp"

namespace orvinex::core {

namespace fs = std::filesystem;

PendingFile::PendingFile(std::function<fs::path()> folder, const platform::Clock& clock)
    : folder_(std::move(folder)), clock_(clock) {}

fs::path PendingFile::path() const { return folder_() / std::string(kPendingFile); }

Json PendingFile::read(const std::string& section) {
    std::lock_guard lock(mu_);
    const fs::path file = path();
    if (loaded_ != file) {
        loaded_ = file;
        doc_ = Json::object();
        std::error_code ec;
        if (fs::exists(file, ec)) {
            auto text = platform::readFile(file);
            auto parsed = text ? parseJson(*text) : Result<Json>(std::unexpected(text.error()));
            if (parsed && parsed->is_object()) {
                doc_ = std::move(*parsed);
            } else {
                // Beside the copies kept before, never over one of them.
                const fs::path aside = platform::asideName(file, clock_.localTime(clock_.now()));
                logErr("[配置]", "读取 {} 失败, 已另存为 {}", file.string(), aside.filename().string());
                fs::rename(file, aside, ec);
            }
        }
    }
    auto it = doc_.find(section);
    return it == doc_.end() ? Json() : *it;
}

Result<> PendingFile::write(const std::string& section, Json value) {
    std::lock_guard lock(mu_);
    const fs::path file = path();
    if (loaded_ != file) {
        // Another account's folder: start from what that folder holds.
        loaded_ = file;
        dirty_ = false;
        doc_ = Json::object();
        if (auto text = platform::readFile(file))
            if (auto parsed = parseJson(*text); parsed && parsed->is_object()) doc_ = std::move(*parsed);
    }
    doc_[section] = std::move(value);
    auto r = platform::writeFileAtomic(file, dumpIndented(doc_));
    dirty_ = !r;
    return r;
}

bool PendingFile::retry() {
    std::lock_guard lock(mu_);
    if (!dirty_) return true;
    // Only the folder the failed write was meant for; after a switch it is written anew.
    if (loaded_ != path()) {
        dirty_ = false;
        return true;
    }
    dirty_ = !platform::writeFileAtomic(loaded_, dumpIndented(doc_));
    return !dirty_;
}

}  // namespace orvinex::core
