/*
 * Runs an executable through fork and exec, with its output in files and its input from /dev/null
 * or a pipe, and follows it until it is reaped. Both constructors end in launch, which sets pid_
 * and, with a pipe, input_. kill and exited share pid_, status_ and reaped_, so a child already
 * collected is neither signalled nor waited for again.
 */
#include "support/child_program.hpp"

#include <cerrno>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvinex::test {

ChildProgram::ChildProgram(const std::filesystem::path& exe, const std::filesystem::path& out,
                           const std::filesystem::path& err) {
    launch(exe, out, err, {"--headless"}, false);
}

ChildProgram::ChildProgram(const std::filesystem::path& exe, const std::filesystem::path& out,
                           const std::filesystem::path& err, std::vector<std::string> args, bool pipeInput) {
    launch(exe, out, err, std::move(args), pipeInput);
}

void ChildProgram::launch(const std::filesystem::path& exe, const std::filesystem::path& out,
                          const std::filesystem::path& err, std::vector<std::string> args, bool pipeInput) {
    // Everything the child needs is prepared before fork: after it only plain system
    // calls are made.
    const std::string exePath = exe.string(), outPath = out.string(), errPath = err.string();
    std::string arg0 = exePath;
    // The pointers lead into arg0 and args, which therefore must stay unchanged until execv.
    std::vector<char*> argv{arg0.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps the pipe's write end out of the new program, which could otherwise never
    // see the end of its input. On failure pid_ stays -1 and started() is false.
    if (pipeInput && ::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal does not cover a parent that died before prctl; a changed parent id
        // reveals that.
        if (::getppid() != parent) ::_exit(126);
        int in = pipeInput ? pipeFds[0] : ::open("/dev/null", O_RDONLY);
        int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // 126 marks failed preparation, 127 a failed exec.
        if (in < 0 || o < 0 || e < 0) ::_exit(126);
        ::dup2(in, STDIN_FILENO);
        ::dup2(o, STDOUT_FILENO);
        ::dup2(e, STDERR_FILENO);
        ::execv(exePath.c_str(), argv.data());
        ::_exit(127);
    }
    if (pipeInput) {
        ::close(pipeFds[0]);
        // Kept only if fork succeeded; otherwise no child would read from it.
        if (pid_ > 0) input_ = pipeFds[1];
        else ::close(pipeFds[1]);
    }
}

bool ChildProgram::input(std::string_view text) {
    // A child that went away must fail the write, not end the test process.
    static const bool ignorePipe = (std::signal(SIGPIPE, SIG_IGN), true);
    (void)ignorePipe;
    while (!text.empty()) {
        // Checked inside the loop, so empty text succeeds even without a pipe.
        if (input_ < 0) return false;
        const ssize_t n = ::write(input_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A write may take only part of the text; the rest goes round again.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void ChildProgram::closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

void ChildProgram::kill() {
    if (pid_ <= 0) return;
    // Once reaped, the pid may belong to another process and must not be signalled.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

bool ChildProgram::exited(int* code) {
    // Also true for a child that never started or was killed through kill(); `code` is then left
    // untouched.
    if (pid_ <= 0) return true;
    if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    // -1 stands for an end by signal, which has no exit code.
    if (reaped_ && code) *code = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    return reaped_;
}

}  // namespace orvinex::test
