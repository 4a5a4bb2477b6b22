#include "platform/line_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvinex::platform {
namespace {

// Everything written to a pipe, read on a thread of its own until the write end closes.
class PipeReader {
public:
    PipeReader() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        readFd_ = fds[0];
        writeFd_ = fds[1];
        thread_ = std::thread([this] {
            char buf[65536];
            for (ssize_t n; (n = ::read(readFd_, buf, sizeof buf)) > 0;) text_.append(buf, static_cast<std::size_t>(n));
        });
    }
    ~PipeReader() {
        closeWriteEnd();
        if (thread_.joinable()) thread_.join();
        ::close(readFd_);
    }
    int fd() const { return writeFd_; }
    void closeWriteEnd() {
        if (writeFd_ >= 0) ::close(writeFd_);
        writeFd_ = -1;
    }
    // All that was written, once the write end is closed.
    const std::string& finish() {
        closeWriteEnd();
        thread_.join();
        return text_;
    }

private:
    int readFd_ = -1;
    int writeFd_ = -1;
    std::string text_;
    std::thread thread_;
};

// Line i of thread t: its own number, and a length that varies from a few bytes to well
// past the writer's chunk size.
std::string lineOf(int t, int i) {
    const std::size_t pad = i % 997 == 0 ? 100'000 + static_cast<std::size_t>(i) : static_cast<std::size_t>(i % 300);
    return std::to_string(t) + " " + std::to_string(i) + " " + std::string(pad, static_cast<char>('a' + i % 26)) + "\n";
}

TEST(LineWriter, LinesOfManyThreadsArriveWholeAndInTheirOrder) {
    constexpr int kThreads = 4, kLines = 5000;
    PipeReader pipe;
    {
        LineWriter writer(pipe.fd());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&writer, t] {
                for (int i = 0; i < kLines; ++i) {
                    const std::string line = lineOf(t, i);
                    // Half of them in pieces, as the log's sink writes them.
                    if (i % 2 == 0) writer.write(line);
                    else writer.write({std::string_view(line).substr(0, 2), std::string_view(line).substr(2)});
                }
            });
        for (auto& th : threads) th.join();
    }  // the writer writes what is left before it ends
    const std::string& all = pipe.finish();
    std::map<int, int> next;
    std::size_t lines = 0;
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t nl = all.find('\n', at);
        ASSERT_NE(nl, std::string::npos) << "a line was cut at byte " << at;
        const std::string line = all.substr(at, nl + 1 - at);
        const int t = std::stoi(line);
        const int i = std::stoi(line.substr(line.find(' ') + 1));
        ASSERT_EQ(i, next[t]) << "thread " << t;
        ASSERT_EQ(line, lineOf(t, i));
        ++next[t];
        ++lines;
        at = nl + 1;
    }
    EXPECT_EQ(lines, std::size_t{kThreads} * kLines);
}

TEST(LineWriter, FlushReturnsOnceTheLinesAreWritten) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    LineWriter writer(fds[1]);
    for (int round = 0; round < 3; ++round) {
        const std::string line = "round " + std::to_string(round) + "\n";
        writer.write(line);
        writer.flush();
        // The bytes are in the pipe now: a read that does not wait finds them.
        ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
        char buf[64];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        ASSERT_EQ(n, static_cast<ssize_t>(line.size()));
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), line);
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace orvinex::platform
