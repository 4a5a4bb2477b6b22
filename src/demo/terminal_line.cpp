#include "demo/terminal_line.hpp"

#include <cerrno>

#include <unistd.h>

namespace orvinex::demo {

namespace {
constexpr std::size_t kHistory = 200;
constexpr std::size_t kMaxLine = 64 * 1024;
}  // namespace

TerminalLine::TerminalLine(int in, int out, std::string prompt) : in_(in), out_(out), prompt_(std::move(prompt)) {
    if (!::isatty(in_) || !::isatty(out_) || ::tcgetattr(in_, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(in_, TCSANOW, &raw) != 0) return;
    active_ = true;
    std::lock_guard lock(mu_);
    redrawLocked();
}

TerminalLine::~TerminalLine() { restore(); }

void TerminalLine::restore() {
    std::lock_guard lock(mu_);
    if (!active_) return;
    writeLocked("\r\x1b[K");
    ::tcsetattr(in_, TCSANOW, &saved_);
    active_ = false;
}

void TerminalLine::writeLocked(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(out_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void TerminalLine::redrawLocked() {
    std::string out = "\r\x1b[K";
    out += prompt_;
    out += line_;
    writeLocked(out);
}

void TerminalLine::print(std::string_view line) {
    std::lock_guard lock(mu_);
    std::string out = "\r\x1b[K";
    // Output processing is left as it was: the terminal turns each line feed into CR LF.
    out += line;
    out += '\n';
    writeLocked(out);
    if (active_) redrawLocked();
}

void TerminalLine::eraseLastCodePoint() {
    while (!line_.empty()) {
        const unsigned char c = static_cast<unsigned char>(line_.back());
        line_.pop_back();
        if ((c & 0xC0) != 0x80) break;  // the lead byte (or an ASCII byte) ends the character
    }
}

std::vector<std::string> TerminalLine::feed(std::string_view bytes, bool& ended) {
    std::vector<std::string> done;
    std::lock_guard lock(mu_);
    for (char ch : bytes) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (!escape_.empty()) {
            escape_ += ch;
            // ESC [ A / ESC [ B (or ESC O A/B): the history; other sequences are dropped.
            if (escape_.size() == 2 && c != '[' && c != 'O') escape_.clear();
            else if (escape_.size() >= 3 && (c >= 0x40 && c <= 0x7E)) {
                if (c == 'A' && historyAt_ > 0) {
                    if (historyAt_ == history_.size()) draft_ = line_;
                    line_ = history_[--historyAt_];
                } else if (c == 'B' && historyAt_ < history_.size()) {
                    ++historyAt_;
                    line_ = historyAt_ == history_.size() ? draft_ : history_[historyAt_];
                }
                escape_.clear();
                redrawLocked();
            } else if (escape_.size() > 8) {
                escape_.clear();
            }
            continue;
        }
        if (c == 0x1B) {
            escape_.assign(1, ch);
        } else if (c == '\r' || c == '\n') {
            writeLocked("\n");
            if (!line_.empty() && (history_.empty() || history_.back() != line_)) {
                history_.push_back(line_);
                if (history_.size() > kHistory) history_.erase(history_.begin());
            }
            historyAt_ = history_.size();
            draft_.clear();
            done.push_back(std::move(line_));
            line_.clear();
            redrawLocked();
        } else if (c == 0x7F || c == 0x08) {
            eraseLastCodePoint();
            redrawLocked();
        } else if (c == 0x15) {  // Ctrl-U: the whole line
            line_.clear();
            redrawLocked();
        } else if (c == 0x04) {  // Ctrl-D: the end on an empty line
            if (line_.empty()) {
                ended = true;
                break;
            }
        } else if (c >= 0x20 || c == '\t') {
            if (line_.size() < kMaxLine) {
                line_ += ch;
                writeLocked(std::string_view(&ch, 1));  // the terminal puts UTF-8 bytes together
            }
        }
    }
    return done;
}

}  // namespace orvinex::demo
