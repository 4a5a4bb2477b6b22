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
#include <vector>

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
    // Lines gather in chunks of this size: a long batch grows by a chunk, never by copying
    // what it holds. Written chunks are kept for reuse, up to kSpareChunks of them.
    static constexpr std::size_t kChunkBytes = 64 * 1024;
    static constexpr std::size_t kSpareChunks = 8;

    const int fd_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable written_;
    std::vector<std::string> pending_;  // in order; the last one takes new lines
    std::size_t pendingBytes_ = 0;
    std::vector<std::string> spare_;
    uint64_t appended_ = 0;  // batches handed in and written, to let flush() wait
    uint64_t done_ = 0;
    int flushWaiters_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace orvinex::platform
