#include "support/child_program.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvinex::test {

ChildProgram::ChildProgram(const std::filesystem::path& exe, const std::filesystem::path& out,
                           const std::filesystem::path& err) {
    // Everything the child needs is prepared before fork: after it only plain system
    // calls are made.
    const std::string exePath = exe.string(), outPath = out.string(), errPath = err.string();
    std::string flag = "--headless";
    std::string arg0 = exePath;
    char* argv[] = {arg0.data(), flag.data(), nullptr};
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(126);
        int in = ::open("/dev/null", O_RDONLY);
        int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || e < 0) ::_exit(126);
        ::dup2(in, STDIN_FILENO);
        ::dup2(o, STDOUT_FILENO);
        ::dup2(e, STDERR_FILENO);
        ::execv(exePath.c_str(), argv);
        ::_exit(127);
    }
}

void ChildProgram::kill() {
    if (pid_ <= 0) return;
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

bool ChildProgram::exited(int* code) {
    if (pid_ <= 0) return true;
    if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    if (reaped_ && code) *code = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    return reaped_;
}

}  // namespace orvinex::test
