// The demo's input line on a real terminal (a pseudo-terminal pair): a line printed while
// the operator types goes above the typed text, which is drawn again below it.

#include "demo/terminal_line.hpp"

#include <gtest/gtest.h>

#include <pty.h>
#include <poll.h>
#include <unistd.h>

namespace orvinex::demo {
namespace {

// What the terminal shows: everything written to the pty so far, read from its master side.
class Pty {
public:
    Pty() { ok = ::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0; }
    ~Pty() {
        if (ok) ::close(master), ::close(slave);
    }
    std::string drain() {
        std::string out;
        char buf[4096];
        while (true) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) break;
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    int master = -1, slave = -1;
    bool ok = false;
};

TEST(TerminalLine, RepliesGoAboveTheLineBeingTyped) {
    Pty pty;
    ASSERT_TRUE(pty.ok);
    TerminalLine term(pty.slave, pty.slave, "> ");
    ASSERT_TRUE(term.active());
    EXPECT_EQ(pty.drain(), "\r\x1b[K> ");
    bool ended = false;
    EXPECT_TRUE(term.feed("开词", ended).empty());
    EXPECT_EQ(pty.drain(), "开词");
    // A reply arrives: the typed line is cleared, the reply printed, the line drawn again.
    term.print("雾橙 → 群：你好\n第二行");
    EXPECT_EQ(pty.drain(), "\r\x1b[K雾橙 → 群：你好\r\n第二行\r\n\r\x1b[K> 开词");
    // Backspace takes a whole character; Enter hands the line over.
    EXPECT_TRUE(term.feed("汇检测\x7f", ended).empty());
    EXPECT_EQ(pty.drain(), "汇检测\r\x1b[K> 开词汇检");
    auto lines = term.feed("测\r", ended);
    EXPECT_EQ(lines, std::vector<std::string>{"开词汇检测"});
    EXPECT_EQ(pty.drain(), "测\r\n\r\x1b[K> ");
    // The history: Up brings the last line back, Down the draft.
    (void)term.feed("草稿", ended);
    (void)pty.drain();
    (void)term.feed("\x1b[A", ended);
    EXPECT_EQ(pty.drain(), "\r\x1b[K> 开词汇检测");
    (void)term.feed("\x1b[B", ended);
    EXPECT_EQ(pty.drain(), "\r\x1b[K> 草稿");
    // Ctrl-U clears; Ctrl-D on an empty line ends the input.
    (void)term.feed("\x15", ended);
    EXPECT_FALSE(ended);
    (void)term.feed("\x04", ended);
    EXPECT_TRUE(ended);
    term.restore();
    termios now{};
    ASSERT_EQ(::tcgetattr(pty.slave, &now), 0);
    EXPECT_NE(now.c_lflag & ICANON, 0u);  // the terminal is as it was
    EXPECT_NE(now.c_lflag & ECHO, 0u);
}

TEST(TerminalLine, NotATerminalIsLeftAlone) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    TerminalLine term(p[0], p[1], "> ");
    EXPECT_FALSE(term.active());
    ::close(p[0]);
    ::close(p[1]);
}

}  // namespace
}  // namespace orvinex::demo
