#pragma once
// Writes text to a file descriptor from a thread of its own, in batches: callers append and
// go on; nothing they do waits for the disk or the terminal. A line reaches the output at
// most a few milliseconds after it was written.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>

namespace orvinex::platform {

class LineWriter {
public:
    explicit LineWriter(int fd);
    // Writes what is left, then ends the thread.
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    void write(std::string_view text);
    // Writes the pieces one after another, as one line.
    void write(std::initializer_list<std::string_view> pieces);
    // Waits until everything appended so far is written.
    void flush();

private:
    void run();

    // How long the first line of a batch waits for company, and when a batch is full.
    static constexpr std::chrono::milliseconds kLinger{10};
    static constexpr std::size_t kBatchBytes = 256 * 1024;

    const int fd_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable written_;
    std::string pending_;
    uint64_t appended_ = 0;  // batches handed in and written, to let flush() wait
    uint64_t done_ = 0;
    int flushWaiters_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace orvinex::platform
