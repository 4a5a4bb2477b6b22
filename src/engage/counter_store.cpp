#include "engage/counter_store.hpp"

#include "core/log.hpp"
#include "platform/files.hpp"

namespace orvinex::engage {

using core::logErr;

CounterStore::CounterStore(std::string name, std::string tag, std::string suffix, fs::path dir,
                           CounterStoreOptions options)
    : name_(std::move(name)),
      tag_(std::move(tag)),
      suffix_(std::move(suffix)),
      dir_(std::move(dir)),
      opts_(options),
      scope_(name_, *options.clock) {}

CounterStore::~CounterStore() {
    Stop();
    scope_.Stop();
}

void CounterStore::Start() {
    std::lock_guard lock(loopMu_);
    if (loop_) loop_->stop();
    loop_ = scope_.every(opts_.flushPeriod, name_, [this] { flush(); });
}

void CounterStore::Stop() {
    std::lock_guard lock(loopMu_);
    if (!loop_) return;
    loop_->stop();
    loop_.reset();
}

void CounterStore::flush() {
    std::lock_guard lock(mu_);
    flushLocked();
}

void CounterStore::flushLocked() {
    for (auto it = dirty_.begin(); it != dirty_.end();) {
        const std::string& key = *it;
        if (!has(key) || held_.contains(key)) {
            it = dirty_.erase(it);
            continue;
        }
        const fs::path file = dir_ / (key + suffix_);
        if (auto made = platform::ensureDir(dir_); !made) {
            ++it;
            continue;
        }
        if (platform::writeFileAtomic(file, encode(key))) it = dirty_.erase(it);
        else ++it;
    }
}

void CounterStore::repoint(const fs::path& dir) {
    std::lock_guard lock(mu_);
    flushLocked();
    dir_ = dir;
    dropAll();
    dirty_.clear();
    held_.clear();
}

fs::path CounterStore::dir() const {
    std::lock_guard lock(mu_);
    return dir_;
}

fs::path CounterStore::fileOf(int64_t group) const {
    std::lock_guard lock(mu_);
    return dir_ / (std::to_string(group) + suffix_);
}

std::size_t CounterStore::dirtyCount() const {
    std::lock_guard lock(mu_);
    return dirty_.size();
}

std::tm CounterStore::localNow() const { return opts_.clock->localTime(opts_.clock->now()); }

void CounterStore::setAside(const std::string& key, const fs::path& file, const std::string& why) {
    fs::path aside = file;
    aside += ".bad";
    std::error_code ec;
    for (int n = 2; fs::exists(aside, ec) && n < 1000; ++n) {
        aside = file;
        aside += ".bad" + std::to_string(n);
    }
    fs::rename(file, aside, ec);
    if (ec) {
        held_.insert(key);
        logErr(tag_, "计数文件无法解析且无法另存，保留原文件不再写入 {}: {}（{}）", file.string(), why, ec.message());
        return;
    }
    logErr(tag_, "计数文件无法解析，已另存为 {}，本群计数从空开始: {}", aside.string(), why);
}

void CounterStore::ensure(const std::string& key) {
    if (has(key)) return;
    const fs::path file = dir_ / (key + suffix_);
    std::error_code ec;
    const bool exists = fs::exists(file, ec);
    if (exists) {
        auto text = fs::is_regular_file(file, ec) ? platform::readFile(file)
                                                  : Result<std::string>(std::unexpected(Error("不是普通文件")));
        if (!text) {
            held_.insert(key);
            logErr(tag_, "读取计数文件失败，保留原文件不再写入 {}: {}", file.string(), text.error());
        } else if (auto j = parseJson(*text); !j) {
            setAside(key, file, j.error().message());
        } else if (auto d = decode(key, *j); !d) {
            setAside(key, file, d.error().message());
        } else {
            return;
        }
    } else if (ec) {
        held_.insert(key);
        logErr(tag_, "读取计数文件失败，保留原文件不再写入 {}: {}", file.string(), ec.message());
    }
    createEmpty(key);
}

}  // namespace orvinex::engage
