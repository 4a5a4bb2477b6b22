#include "platform/runtime.hpp"

#include <ctime>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/crypto.h>

#include "platform/clock.hpp"
#include "platform/io.hpp"

namespace orvinex::platform {

namespace {

struct Runtime {
    // The hint tells Asio that one thread runs the loop: handlers posted from that thread skip
    // the scheduler's lock and no other thread is woken for them.
    boost::asio::io_context io{kIoThreads};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::vector<std::thread> ioThreads;
    TaskPool pool;

    Runtime() {
        // OpenSSL frees each thread's state in a clean-up it registers with atexit on first
        // use. Registered here, before this object is complete, it runs after the I/O
        // threads are joined by our destructor, so their state is freed too. Only the base
        // is set up now: configuration, algorithms and error texts load on first TLS use,
        // so a program that never opens a TLS connection does not carry them. (With no
        // option at all the call does nothing; the fork handlers are a cheap one that
        // still sets up the base and registers the clean-up.)
        OPENSSL_init_crypto(OPENSSL_INIT_ATFORK, nullptr);
        work.emplace(io.get_executor());
        for (int i = 0; i < kIoThreads; ++i)
            ioThreads.emplace_back([this] {
                nameThisThread("io");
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

// A timer of the machine's clock: onDue runs on an I/O thread.
class AsioTimer final : public TimerHandle {
public:
    explicit AsioTimer(std::function<void()> onDue) : timer_(ioContext()), onDue_(std::move(onDue)) {}

    static std::shared_ptr<AsioTimer> start(milliseconds delay, std::function<void()> onDue) {
        auto t = std::make_shared<AsioTimer>(std::move(onDue));
        std::lock_guard lock(t->mu_);
        t->timer_.expires_after(delay);
        t->timer_.async_wait([t](const boost::system::error_code& ec) {
            if (ec) return;
            std::function<void()> fn;
            {
                std::lock_guard l(t->mu_);
                fn = std::move(t->onDue_);
            }
            if (fn) runGuarded("timer", fn);
        });
        return t;
    }
    void cancel() override {
        std::function<void()> drop;
        std::lock_guard lock(mu_);
        drop.swap(onDue_);
        timer_.cancel();
    }

private:
    std::mutex mu_;
    boost::asio::steady_timer timer_;
    std::function<void()> onDue_;
};

class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::system_clock::now(); }
    // The kernel's clock as of its last tick: read from shared memory, without the time
    // counter that now() reads.
    TimePoint coarseNow() const override {
        timespec t{};
        if (::clock_gettime(CLOCK_REALTIME_COARSE, &t) != 0) return now();
        return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(t.tv_sec) +
                                                                          std::chrono::nanoseconds(t.tv_nsec)));
    }
    std::shared_ptr<TimerHandle> startTimer(milliseconds delay, std::function<void()> onDue) const override {
        return AsioTimer::start(delay, std::move(onDue));
    }
};

}  // namespace

boost::asio::io_context& ioContext() { return runtime().io; }

TaskPool& tasks() { return runtime().pool; }

void shutdownRuntime() { runtime().stop(); }

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}

}  // namespace orvinex::platform
