#include "core/write_retry.hpp"

namespace orvinex::core {

WriteRetry::WriteRetry(std::chrono::milliseconds period, const platform::Clock& clock)
    : period_(period), scope_("文件重写", clock) {}

WriteRetry::~WriteRetry() {
    Stop();
    scope_.Stop();
}

void WriteRetry::add(std::function<bool()> retry) {
    std::lock_guard lock(mu_);
    retries_.push_back(std::move(retry));
}

void WriteRetry::Start() {
    std::lock_guard lock(mu_);
    if (loop_) loop_->stop();
    loop_ = scope_.every(period_, "文件重写", [this] { flush(); });
}

void WriteRetry::Stop() {
    std::shared_ptr<platform::Loop> loop;
    {
        std::lock_guard lock(mu_);
        loop = std::move(loop_);
    }
    if (loop) loop->stop();
}

void WriteRetry::flush() {
    std::vector<std::function<bool()>> retries;
    {
        std::lock_guard lock(mu_);
        retries = retries_;
    }
    for (const auto& r : retries) (void)r();
}

}  // namespace orvinex::core
