#include "moderation/qr_check.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "moderation/qr_scan.hpp"
#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "platform/runtime.hpp"
#include "platform/tasks.hpp"

namespace orvinex::moderation {

namespace fs = std::filesystem;

std::string imageRef(const onebot::Segment& segment) {
    const std::string& url = segment.data.get("url");
    return url.empty() ? segment.data.get("file") : url;
}

namespace {

std::optional<std::string> readLocalImage(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(fs::path(path), ec);
    if (ec || size > kMaxLocalImageBytes) return std::nullopt;
    auto bytes = platform::readFile(fs::path(path));
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

std::optional<std::string> loadImageBytes(onebot::Bot& bot, const std::string& ref, const QrCheckOptions& options) {
    auto answer = bot.calls().callAPIData("get_image", OrderedJson{{"file", ref}}, options.apiTimeout);
    if (answer && answer->is_object()) {
        auto it = answer->find("file");
        if (it != answer->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            if (auto bytes = readLocalImage(it->get<std::string>())) return bytes;
        }
    }
    auto response = platform::httpGet(ref, options.httpTimeout, options.maxDownload,
                                      {{"User-Agent", options.userAgent}, {"Referer", options.referer}});
    if (!response) return std::nullopt;
    return std::move(response->body);
}

std::optional<bool> QrResultCache::find(const std::string& ref) const {
    std::lock_guard lock(mu_);
    auto it = results_.find(ref);
    if (it == results_.end()) return std::nullopt;
    return it->second;
}

void QrResultCache::store(const std::string& ref, bool found) {
    std::lock_guard lock(mu_);
    results_[ref] = found;
    if (++inserted_ > limit_) {
        results_.clear();
        inserted_ = 0;
    }
}

std::size_t QrResultCache::size() const {
    std::lock_guard lock(mu_);
    return results_.size();
}

QrChecker::QrChecker(QrCheckOptions options)
    : options_(std::move(options)),
      cache_(std::make_shared<QrResultCache>(options_.cacheLimit)),
      core_(std::make_shared<Core>()) {}

QrChecker::~QrChecker() { stop(); }

void QrChecker::stop() {
    {
        std::lock_guard lock(core_->mu);
        core_->closing = true;
        core_->waiting.clear();
    }
    scope_.Stop();
}

void QrChecker::setOnFound(QrFoundHook hook) {
    std::lock_guard lock(hookMu_);
    onFound_ = std::move(hook);
}

void QrChecker::qrCheckAsync(onebot::Bot& bot, const onebot::Event& e, core::GroupCfgPtr gc, std::string ref) {
    bool takeSlot = false;
    {
        std::lock_guard lock(core_->mu);
        if (core_->closing) return;
        core_->waiting.push_back(Job{&bot, e, std::move(gc), std::move(ref)});
        if (core_->running < options_.slots) {
            ++core_->running;
            takeSlot = true;
        }
    }
    // A slot is a task that serves waiting checks until none is left, so a check that
    // waits for a slot holds no thread.
    if (takeSlot && !scope_.spawn("二维码识别", [this, core = core_] { runSlot(core); })) {
        std::lock_guard lock(core_->mu);
        --core_->running;
        core_->idle.notify_all();
    }
}

void QrChecker::runSlot(const std::shared_ptr<Core>& core) {
    for (;;) {
        Job job;
        {
            std::lock_guard lock(core->mu);
            if (core->waiting.empty() || core->closing) {
                --core->running;
                core->idle.notify_all();
                return;
            }
            job = std::move(core->waiting.front());
            core->waiting.pop_front();
        }
        // A fault ends this check only (reported with "[异常]"); the slot goes on with the next one.
        platform::runGuarded("二维码识别", [&] { qrCheck(*job.bot, job.event, job.gc, job.ref); });
    }
}

bool QrChecker::qrCheck(onebot::Bot& bot, const onebot::Event& e, const core::GroupCfgPtr& gc,
                        const std::string& ref) {
    std::optional<bool> found = cache_->find(ref);
    if (!found) {
        auto bytes = loadImageBytes(bot, ref, options_);
        found = bytes.has_value() && ScanQR(*bytes);
        cache_->store(ref, *found);
    }
    if (*found) {
        QrFoundHook hook;
        {
            std::lock_guard lock(hookMu_);
            hook = onFound_;
        }
        if (hook) hook(e, gc, kQrRecallReason);
    }
    return *found;
}

bool QrChecker::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(core_->mu);
    return core_->idle.wait_for(lock, timeout,
                                [&] { return core_->running == 0 && core_->waiting.empty(); });
}

}  // namespace orvinex::moderation
