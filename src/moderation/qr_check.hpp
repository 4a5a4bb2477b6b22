#pragma once
// QR checks of chat images in the background: the image is fetched (through the OneBot
// implementation's local copy, else over HTTP), scanned with ScanQR, and a hit is handed
// to the recall action. At most two checks run at once; results are cached per image
// reference for the life of the process, the cache emptying itself after 2048 new entries.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/group_store.hpp"
#include "onebot/bot.hpp"
#include "moderation/web_addresses.hpp"
#include "onebot/event.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::moderation {

// The reason handed to the recall action for an image with a QR code.
inline constexpr std::string_view kQrRecallReason = "二维码图片";

struct QrCheckOptions {
    std::size_t slots = 2;            // checks running at the same time
    std::size_t cacheLimit = 2048;    // new cache entries after which the cache is emptied
    std::chrono::milliseconds apiTimeout{std::chrono::seconds(8)};   // get_image
    std::chrono::milliseconds httpTimeout{std::chrono::seconds(8)};  // the whole download
    std::size_t maxDownload = 10485760;                              // body bytes read at most
    std::string userAgent = "Mozilla/5.0";
    std::string referer = WebAddresses{}.openPlatformWeb;  // the QQ open platform's web site
};

// Local copies larger than this are not read (a chat image never is); the download is
// tried instead.
inline constexpr std::uintmax_t kMaxLocalImageBytes = std::uintmax_t{64} << 20;

// The reference of an image segment: its "url", or its "file" when the url is empty.
std::string imageRef(const onebot::Segment& segment);

// The bytes of the image: the local file get_image names when it can be read, otherwise
// the body of an HTTP GET of the reference (whatever the status, at most maxDownload
// bytes). Nothing when both fail.
std::optional<std::string> loadImageBytes(onebot::Bot& bot, const std::string& ref,
                                          const QrCheckOptions& options = {});

// Found / not found per image reference, with the counter of new entries.
class QrResultCache {
public:
    explicit QrResultCache(std::size_t limit = 2048) : limit_(limit) {}
    std::optional<bool> find(const std::string& ref) const;
    // Stores a result and counts it; once the count goes above the limit every entry
    // (this one included) is removed and the count starts again from 0.
    void store(const std::string& ref, bool found);
    std::size_t size() const;

private:
    const std::size_t limit_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, bool> results_;
    std::size_t inserted_ = 0;
};

// Called from the check's task when the image holds a QR code (the recall action).
using QrFoundHook =
    std::function<void(const onebot::Event&, const core::GroupCfgPtr&, std::string_view reason)>;

class QrChecker {
public:
    explicit QrChecker(QrCheckOptions options = {});
    // Checks still waiting are dropped; running ones are waited for.
    ~QrChecker();
    // The same, ahead of destruction (idempotent).
    void stop();
    QrChecker(const QrChecker&) = delete;
    QrChecker& operator=(const QrChecker&) = delete;

    void setOnFound(QrFoundHook hook);

    // Checks the image in a task of its own; returns at once. Checks beyond the slot
    // limit wait, in order, for a free slot. A failure inside a check is logged with
    // "[异常]" and ends only that check.
    void qrCheckAsync(onebot::Bot& bot, const onebot::Event& e, core::GroupCfgPtr gc, std::string ref);

    // One check, synchronously (the body of each task, slot not included): a cached
    // result, or load, scan and cache; calls the hook on a hit. True when found.
    bool qrCheck(onebot::Bot& bot, const onebot::Event& e, const core::GroupCfgPtr& gc, const std::string& ref);

    // Waits until no check is waiting or running; true when idle within the time.
    bool waitIdle(std::chrono::milliseconds timeout);
    const QrResultCache& cache() const { return *cache_; }
    const QrCheckOptions& options() const { return options_; }

private:
    struct Job {
        onebot::Bot* bot;
        onebot::Event event;
        core::GroupCfgPtr gc;
        std::string ref;
    };
    struct Core {
        std::mutex mu;
        std::condition_variable idle;
        std::deque<Job> waiting;
        std::size_t running = 0;  // runner tasks, one per taken slot
        bool closing = false;
    };
    void runSlot(const std::shared_ptr<Core>& core);

    const QrCheckOptions options_;
    std::shared_ptr<QrResultCache> cache_;
    std::shared_ptr<Core> core_;
    platform::TaskScope scope_{"二维码识别"};
    mutable std::mutex hookMu_;
    QrFoundHook onFound_;
};


}  // namespace orvinex::moderation
