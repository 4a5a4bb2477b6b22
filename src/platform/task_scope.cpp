#include "platform/task_scope.hpp"

#include <algorithm>
#include <stdexcept>
#include <condition_variable>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace orvinex::platform {

struct TaskScope::Core {
    std::string name;
    mutable std::mutex mu;
    mutable std::condition_variable idle;
    std::size_t active = 0;
    bool stopping = false;
    std::vector<std::weak_ptr<TimerHandle>> timers;

    // Counts one task from its start until its function is released.
    struct Ticket {
        std::shared_ptr<Core> core;
        explicit Ticket(std::shared_ptr<Core> c) : core(std::move(c)) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() {
            std::lock_guard lock(core->mu);
            --core->active;
            core->idle.notify_all();
        }
    };

    // A ticket for new work, or none once stopping.
    static std::shared_ptr<Ticket> admit(const std::shared_ptr<Core>& core) {
        std::lock_guard lock(core->mu);
        if (core->stopping) return nullptr;
        ++core->active;
        return std::make_shared<Ticket>(core);
    }
    void track(const std::shared_ptr<TimerHandle>& t) {
        std::lock_guard lock(mu);
        std::erase_if(timers, [](const auto& w) { return w.expired(); });
        timers.push_back(t);
    }
};

namespace {
// The scope whose task the current thread is running, so Stop from inside does not wait
// for itself.
thread_local const TaskScope::Core* currentScope = nullptr;

struct InScope {
    const TaskScope::Core* saved;
    explicit InScope(const TaskScope::Core* c) : saved(currentScope) { currentScope = c; }
    ~InScope() { currentScope = saved; }
};

bool spawnOn(const std::shared_ptr<TaskScope::Core>& core, std::string name, std::function<void()> fn,
             FailureReport onFailure = {}) {
    auto ticket = TaskScope::Core::admit(core);
    if (!ticket) return false;
    if (onFailure) {
        // The task's own report takes its failure; the pool's catch sees none.
        fn = [name, fn = std::move(fn), onFailure = std::move(onFailure)] { runGuarded(name, fn, onFailure); };
    }
    tasks().spawn(std::move(name), [ticket, fn = std::move(fn)]() mutable {
        InScope in(ticket->core.get());
        auto run = std::move(fn);
        run();
    });
    return true;
}

// Runs fn on the current thread as a task of the scope (timers of a virtual clock).
void runInline(const std::shared_ptr<TaskScope::Core>& core, const std::string& name, const std::function<void()>& fn) {
    auto ticket = TaskScope::Core::admit(core);
    if (!ticket) return;
    InScope in(core.get());
    runGuarded(name, fn);
}

class ScopeTimer final : public TimerHandle {
public:
    void cancel() override {
        std::shared_ptr<TimerHandle> h;
        {
            std::lock_guard lock(mu);
            cancelled = true;
            h = std::move(handle);
        }
        if (h) h->cancel();
    }
    bool isCancelled() {
        std::lock_guard lock(mu);
        return cancelled;
    }
    void setHandle(std::shared_ptr<TimerHandle> h) {
        bool drop = false;
        {
            std::lock_guard lock(mu);
            if (cancelled) drop = true;
            else handle = h;
        }
        if (drop) h->cancel();
    }

private:
    std::mutex mu;
    bool cancelled = false;
    std::shared_ptr<TimerHandle> handle;
};

class ScopeLoop final : public Loop, public TimerHandle, public std::enable_shared_from_this<ScopeLoop> {
public:
    ScopeLoop(std::weak_ptr<TaskScope::Core> core, const Clock& clock, milliseconds period, std::string name,
              std::function<void()> fn, FailureReport onFailure)
        : core_(std::move(core)),
          clock_(clock),
          period_(period),
          name_(std::move(name)),
          fn_(std::move(fn)),
          onFailure_(std::move(onFailure)) {}

    void arm(milliseconds delay) {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        std::weak_ptr<ScopeLoop> weak = shared_from_this();
        timer_ = clock_.startTimer(delay, [weak] {
            if (auto self = weak.lock()) self->due();
        });
    }
    void roundNow() {
        auto core = core_.lock();
        if (!core) return;
        auto self = shared_from_this();
        spawnOn(core, name_, [self] { self->round(); });
    }
    void stop() override {
        std::shared_ptr<TimerHandle> t;
        {
            std::lock_guard lock(mu_);
            stopped_ = true;
            t = std::move(timer_);
        }
        if (t) t->cancel();
    }
    void cancel() override { stop(); }
    bool stopped() const override {
        std::lock_guard lock(mu_);
        return stopped_;
    }

private:
    void due() {
        if (stopped()) return;
        auto core = core_.lock();
        if (!core) return;
        if (clock_.isVirtual()) {
            runInline(core, name_, [this] { round(); });
            return;
        }
        auto self = shared_from_this();
        spawnOn(core, name_, [self] { self->round(); });
    }
    void round() {
        if (stopped()) return;
        runGuarded(name_, fn_, onFailure_);
        arm(period_);
    }

    std::weak_ptr<TaskScope::Core> core_;
    const Clock& clock_;
    const milliseconds period_;
    const std::string name_;
    const std::function<void()> fn_;
    const FailureReport onFailure_;
    mutable std::mutex mu_;
    bool stopped_ = false;
    std::shared_ptr<TimerHandle> timer_;
};

}  // namespace

TaskScope::TaskScope(std::string name, const Clock& clock)
    : name_(std::move(name)), clock_(clock), core_(std::make_shared<Core>()) {
    core_->name = name_;
}

TaskScope::~TaskScope() { Stop(); }

bool TaskScope::spawn(std::string name, std::function<void()> fn, FailureReport onFailure) {
    return spawnOn(core_, std::move(name), std::move(fn), std::move(onFailure));
}

bool TaskScope::thread(std::string name, std::function<void()> fn) {
    auto ticket = Core::admit(core_);
    if (!ticket) return false;
    std::thread([ticket, name = std::move(name), fn = std::move(fn)]() mutable {
        InScope in(ticket->core.get());
        nameThisThread(name);
        runGuarded(name, fn);
        fn = nullptr;
    }).detach();
    return true;
}

std::shared_ptr<TimerHandle> TaskScope::after(milliseconds delay, std::string name, std::function<void()> fn) {
    auto timer = std::make_shared<ScopeTimer>();
    {
        std::lock_guard lock(core_->mu);
        if (core_->stopping) {
            timer->cancel();
            return timer;
        }
    }
    core_->track(timer);
    std::weak_ptr<Core> weak = core_;
    const bool inlineRun = clock_.isVirtual();
    timer->setHandle(clock_.startTimer(delay, [weak, timer, inlineRun, name = std::move(name), fn = std::move(fn)] {
        auto core = weak.lock();
        if (!core || timer->isCancelled()) return;
        if (inlineRun) runInline(core, name, fn);
        else spawnOn(core, name, fn);
    }));
    return timer;
}

std::shared_ptr<Loop> TaskScope::every(milliseconds period, std::string name, std::function<void()> fn,
                                       bool runAtOnce, FailureReport onFailure) {
    auto loop = std::make_shared<ScopeLoop>(core_, clock_, period, std::move(name), std::move(fn), std::move(onFailure));
    {
        std::lock_guard lock(core_->mu);
        if (core_->stopping) {
            loop->stop();
            return loop;
        }
    }
    core_->track(loop);
    if (runAtOnce) loop->roundNow();
    else loop->arm(period);
    return loop;
}

bool TaskScope::Stop(milliseconds bound) {
    std::vector<std::weak_ptr<TimerHandle>> timers;
    {
        std::lock_guard lock(core_->mu);
        core_->stopping = true;
        timers.swap(core_->timers);
    }
    for (auto& w : timers)
        if (auto t = w.lock()) t->cancel();
    const std::size_t self = currentScope == core_.get() ? 1 : 0;
    std::unique_lock lock(core_->mu);
    if (core_->idle.wait_for(lock, bound, [&] { return core_->active <= self; })) return true;
    const std::size_t left = core_->active - self;
    lock.unlock();
    runGuarded(name_, [&] {
        throw std::runtime_error(fmt::format("停止时仍有 {} 个任务未结束（已等待 {} ms）", left, bound.count()));
    });
    return false;
}

bool TaskScope::stopping() const {
    std::lock_guard lock(core_->mu);
    return core_->stopping;
}

std::size_t TaskScope::active() const {
    std::lock_guard lock(core_->mu);
    return core_->active;
}

bool TaskScope::waitIdle(milliseconds timeout) const {
    std::unique_lock lock(core_->mu);
    return core_->idle.wait_for(lock, timeout, [&] { return core_->active == 0; });
}

// ---- serial queue ----

struct SerialQueue::State {
    std::string name;
    std::mutex mu;
    std::deque<std::function<void()>> queue;
    bool draining = false;

    void drain() {
        while (true) {
            std::function<void()> fn;
            {
                std::lock_guard lock(mu);
                if (queue.empty()) {
                    draining = false;
                    return;
                }
                fn = std::move(queue.front());
                queue.pop_front();
            }
            runGuarded(name, fn);
        }
    }
};

SerialQueue::SerialQueue(TaskScope& scope, std::string name) : core_(scope.core_), state_(std::make_shared<State>()) {
    state_->name = std::move(name);
}

bool SerialQueue::idle() const {
    std::lock_guard lock(state_->mu);
    return state_->queue.empty() && !state_->draining;
}

void SerialQueue::post(std::function<void()> fn) {
    {
        std::lock_guard lock(state_->mu);
        state_->queue.push_back(std::move(fn));
        if (state_->draining) return;
        state_->draining = true;
    }
    if (!spawnOn(core_, state_->name, [s = state_] { s->drain(); })) {
        // Dropped outside the lock: a dropped function may hold the last reference to
        // whatever owns this queue.
        std::deque<std::function<void()>> dropped;
        std::lock_guard lock(state_->mu);
        dropped.swap(state_->queue);
        state_->draining = false;
    }
}

}  // namespace orvinex::platform
