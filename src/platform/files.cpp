#include "platform/files.hpp"

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvinex::platform {

namespace {
std::string errnoText(int err) { return std::strerror(err); }
}  // namespace

fs::path asideName(const fs::path& file, const std::tm& t) {
    const std::string stamp = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                                          t.tm_hour, t.tm_min, t.tm_sec);
    for (int n = 0;; ++n) {
        fs::path p = file;
        p += ".bad-" + stamp + (n == 0 ? "" : "-" + std::to_string(n));
        std::error_code ec;
        if (!fs::exists(p, ec)) return p;
    }
}

Result<fs::path> keepAside(const fs::path& file, std::string_view bytes, const std::tm& when, fs::perms perms) {
    fs::path aside = asideName(file, when);
    if (auto w = writeFileAtomic(aside, bytes, perms); !w) return std::unexpected(w.error());
    return aside;
}

Result<bool> restrictToOwner(const fs::path& file) {
    std::error_code ec;
    auto st = fs::status(file, ec);
    if (ec || !fs::is_regular_file(st)) return false;
    if ((st.permissions() & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none) return false;
    fs::permissions(file, kSecretFile, fs::perm_options::replace, ec);
    if (ec) return fail("chmod {}: {}", file.string(), ec.message());
    return true;
}

Result<> probeWritable(const fs::path& dir) {
    const fs::path probe = dir / ".write-check";
    if (auto w = writeFileAtomic(probe, "", kPublicFile); !w) return w;
    std::error_code ec;
    fs::remove(probe, ec);
    return {};
}

Result<std::string> readFile(const fs::path& path) {
    // Opened close-on-exec, like every file and socket of ours (std::ifstream cannot be).
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) return fail("open {}: no such file or directory", path.string());
        return fail("open {}: {}", path.string(), errnoText(err));
    }
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return fail("read {}: {}", path.string(), errnoText(err));
        }
        break;
    }
    ::close(fd);
    return out;
}

Result<> writeFileAtomic(const fs::path& path, std::string_view data, fs::perms perms) {
    static std::atomic<unsigned> counter{0};
    fs::path dir = path.parent_path();
    fs::path tmp = (dir.empty() ? fs::path(".") : dir) /
                   ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                    std::to_string(counter.fetch_add(1)));
    const auto mode = static_cast<mode_t>(perms);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail("open {}: {}", tmp.string(), errnoText(errno));
    auto cleanup = [&](const std::string& what, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail("{} {}: {}", what, path.string(), errnoText(err));
    };
    ::fchmod(fd, mode);  // the umask must not widen or narrow the requested bits
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return cleanup("write", errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return cleanup("sync", errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail("close {}: {}", path.string(), errnoText(err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail("rename {}: {}", path.string(), errnoText(err));
    }
    // The rename lives in the folder: until the folder is synced too, a crash may bring
    // back the old file (or none) although the new one was reported written.
    const fs::path folder = dir.empty() ? fs::path(".") : dir;
    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return fail("sync folder {}: {}", folder.string(), errnoText(errno));
    int synced = ::fsync(dirFd);
    int err = errno;
    ::close(dirFd);
    if (synced != 0) return fail("sync folder {}: {}", folder.string(), errnoText(err));
    return {};
}

Result<> ensureDir(const fs::path& path) {
    std::error_code ec;
    fs::path partial;
    for (const auto& part : path) {
        partial /= part;
        if (fs::is_directory(partial, ec)) continue;
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            return fail("mkdir {}: {}", partial.string(), errnoText(errno));
    }
    if (!fs::is_directory(path, ec)) return fail("mkdir {}: not a directory", path.string());
    return {};
}

bool isInside(const fs::path& base, const fs::path& path) {
    std::error_code ec;
    fs::path b = fs::weakly_canonical(fs::absolute(base, ec), ec).lexically_normal();
    fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec).lexically_normal();
    fs::path rel = p.lexically_relative(b);
    if (rel.empty() || rel == ".") return false;
    auto first = *rel.begin();
    return first != ".." && !rel.is_absolute();
}

fs::path exePath() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe;
}

fs::path userDataDir(std::string_view app) {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / app;
    const char* home = std::getenv("HOME");
    if (home && fs::path(home).is_absolute()) return fs::path(home) / ".local" / "share" / app;
    return {};
}

fs::path exeDir() {
    fs::path exe = exePath();
    if (exe.empty()) return ".";
    return exe.parent_path();
}

}  // namespace orvinex::platform
