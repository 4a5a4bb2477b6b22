#pragma once
// The demo's input line on a terminal: the terminal is put in non-canonical mode, the line
// being typed is kept here and drawn at the bottom, and a line printed meanwhile (a reply)
// clears it, prints, and draws it again, so answers never land in the middle of typing.
// Editing is at the end of the line (typing, Backspace, Ctrl-U), with a history on the
// Up and Down keys. Ctrl-C still interrupts (the terminal's signals stay on); Ctrl-D on an
// empty line ends the input. Only used when both ends are terminals.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <termios.h>

namespace orvinex::demo {

class TerminalLine {
public:
    // Takes over `in` (its settings are put back by the destructor) and draws on `out`.
    TerminalLine(int in, int out, std::string prompt);
    ~TerminalLine();
    TerminalLine(const TerminalLine&) = delete;
    TerminalLine& operator=(const TerminalLine&) = delete;

    // Whether the terminal could be switched; when not, nothing here is used.
    bool active() const { return active_; }

    // Prints a whole line above the line being typed. From any thread.
    void print(std::string_view line);

    // Bytes read from the terminal. Lines completed by Enter are returned; `ended` is set by
    // Ctrl-D on an empty line.
    std::vector<std::string> feed(std::string_view bytes, bool& ended);

    // Restores the terminal (also done by the destructor). Idempotent.
    void restore();

private:
    void redrawLocked();
    void writeLocked(std::string_view text);
    void eraseLastCodePoint();

    int in_, out_;
    std::string prompt_;
    bool active_ = false;
    termios saved_{};
    std::mutex mu_;
    std::string line_;
    std::string escape_;  // an escape sequence being read
    std::vector<std::string> history_;
    std::size_t historyAt_ = 0;  // == history_.size(): the line being typed
    std::string draft_;          // the typed line while the history is browsed
};

}  // namespace orvinex::demo
