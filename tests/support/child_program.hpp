#pragma once
// The built program (or any executable) run as a child process with "--headless", its
// standard output and error in files. Killed with SIGKILL and reaped when it goes away
// (and when this process dies), so a failing test leaves nothing running.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace orvinex::test {

class ChildProgram {
public:
    ChildProgram(const std::filesystem::path& exe, const std::filesystem::path& out, const std::filesystem::path& err);
    // With these arguments instead of "--headless"; with `pipeInput` its standard input is a
    // pipe written by input() instead of /dev/null.
    ChildProgram(const std::filesystem::path& exe, const std::filesystem::path& out, const std::filesystem::path& err,
                 std::vector<std::string> args, bool pipeInput);
    ~ChildProgram() {
        closeInput();
        kill();
    }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // SIGKILL: no handler, no shutdown, no final flush.
    void kill();
    // Whether the process has ended (reaped); its exit code then in `code`.
    bool exited(int* code = nullptr);
    // Writes to the child's standard input (see the constructor); false when it cannot.
    bool input(std::string_view text);
    // Closes the child's standard input: it reads the end of its input.
    void closeInput();

private:
    void launch(const std::filesystem::path& exe, const std::filesystem::path& out, const std::filesystem::path& err,
                std::vector<std::string> args, bool pipeInput);

    pid_t pid_ = -1;
    int input_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

}  // namespace orvinex::test
