#pragma once
// A thread that writes behind the threads that produce: they queue their data themselves and
// kick(); the thread wakes, gathers what comes for a short while, and calls `round`, which
// takes everything queued so far and writes it in one go. What is queued while a round runs
// is taken by the next one, so the writes come in batches, one for many kicks, and a
// producer never waits for the disk. flush() and stop() do not wait for the gathering.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orvinex::platform {

using std::chrono::milliseconds;

class WriterThread {
public:
    // `round` writes what is queued; it runs on the writer thread only, one at a time. It
    // logs its own failures; anything it throws goes to the task exception reporter.
    WriterThread(std::string name, std::function<void()> round, milliseconds gather = milliseconds(0));
    // Stops after a last round.
    ~WriterThread();
    WriterThread(const WriterThread&) = delete;
    WriterThread& operator=(const WriterThread&) = delete;

    // Something was queued: a round follows soon. Never blocks on a round.
    void kick();
    // Returns once a round that began after this call has ended (everything queued before
    // the call has been handed to `round`). From the writer thread itself it returns at once.
    void flush();
    // A last round, then the thread ends; later kicks are ignored. Idempotent.
    void stop();

private:
    void run();

    std::string name_;
    std::function<void()> round_;
    milliseconds gather_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable done_;
    uint64_t kicked_ = 0;    // kicks so far
    uint64_t finished_ = 0;  // the kicks seen by the rounds that ended
    bool stopping_ = false;
    bool urgent_ = false;  // a flush waits: no gathering
    bool ended_ = false;  // the thread has left its loop
    std::thread thread_;
};

}  // namespace orvinex::platform
