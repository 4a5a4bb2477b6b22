#include "platform/runtime.hpp"

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/ssl.h>

#include "platform/io.hpp"

namespace orvinex::platform {

namespace {

constexpr int kIoThreads = 2;

struct Runtime {
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::vector<std::thread> ioThreads;
    TaskPool pool;

    Runtime() {
        // OpenSSL frees each thread's state in a clean-up it registers with atexit on first
        // use. Registered here, before this object is complete, it runs after the I/O
        // threads are joined by our destructor, so their state is freed too.
        OPENSSL_init_ssl(0, nullptr);
        work.emplace(io.get_executor());
        for (int i = 0; i < kIoThreads; ++i)
            ioThreads.emplace_back([this] {
                while (true) {
                    try {
                        io.run();
                        return;
                    } catch (const std::exception& e) {
                        runGuarded("io", [&] { throw; });
                    }
                }
            });
    }
    ~Runtime() { stop(); }
    void stop() {
        work.reset();
        io.stop();
        for (auto& t : ioThreads)
            if (t.joinable()) t.join();
        ioThreads.clear();
        pool.shutdown();
    }
};

Runtime& runtime() {
    static Runtime r;
    return r;
}

class AsioTimer : public TimerHandle, public std::enable_shared_from_this<AsioTimer> {
public:
    AsioTimer(std::string name, std::function<void()> fn)
        : timer_(ioContext()), name_(std::move(name)), fn_(std::move(fn)) {}

    void start(std::chrono::milliseconds delay) {
        std::lock_guard lock(mu_);
        timer_.expires_after(delay);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            std::function<void()> fn;
            {
                std::lock_guard l(self->mu_);
                if (self->cancelled_) return;
                fn = std::move(self->fn_);
            }
            if (fn) tasks().spawn(self->name_, std::move(fn));
        });
    }
    void cancel() override {
        std::lock_guard lock(mu_);
        cancelled_ = true;
        fn_ = nullptr;
        timer_.cancel();
    }

private:
    std::mutex mu_;
    boost::asio::steady_timer timer_;
    std::string name_;
    std::function<void()> fn_;
    bool cancelled_ = false;
};

class AsioLoop : public Loop, public std::enable_shared_from_this<AsioLoop> {
public:
    AsioLoop(std::chrono::milliseconds period, std::string name, std::function<void()> fn)
        : timer_(ioContext()), period_(period), name_(std::move(name)), fn_(std::move(fn)) {}

    void runRound() {
        auto self = shared_from_this();
        tasks().spawn(name_, [self] {
            std::function<void()> fn;
            {
                std::lock_guard lock(self->mu_);
                if (self->stopped_) return;
                fn = self->fn_;
            }
            runGuarded(self->name_, fn);
            self->schedule();
        });
    }
    void schedule() {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        timer_.expires_after(period_);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || self->stopped()) return;
            self->runRound();
        });
    }
    void stop() override {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        stopped_ = true;
        timer_.cancel();
    }
    bool stopped() const override {
        std::lock_guard lock(mu_);
        return stopped_;
    }

private:
    mutable std::mutex mu_;
    boost::asio::steady_timer timer_;
    std::chrono::milliseconds period_;
    std::string name_;
    std::function<void()> fn_;
    bool stopped_ = false;
};

}  // namespace

boost::asio::io_context& ioContext() { return runtime().io; }

TaskPool& tasks() { return runtime().pool; }

void shutdownRuntime() { runtime().stop(); }

std::shared_ptr<TimerHandle> after(std::chrono::milliseconds delay, std::string name, std::function<void()> fn) {
    auto t = std::make_shared<AsioTimer>(std::move(name), std::move(fn));
    t->start(delay);
    return t;
}

std::shared_ptr<Loop> every(std::chrono::milliseconds period, std::string name, std::function<void()> fn,
                            bool runAtOnce) {
    auto loop = std::make_shared<AsioLoop>(period, std::move(name), std::move(fn));
    if (runAtOnce) loop->runRound();
    else loop->schedule();
    return loop;
}

}  // namespace orvinex::platform
