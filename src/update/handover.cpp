#include "update/handover.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include "core/log.hpp"

namespace orvinex::update {

namespace fs = std::filesystem;

namespace {
std::mutex requestMu;
std::optional<fs::path> requested;
}  // namespace

void requestHandOver(const fs::path& newFile) {
    std::lock_guard lock(requestMu);
    requested = newFile;
}

std::optional<fs::path> handOverRequested() {
    std::lock_guard lock(requestMu);
    return requested;
}

Error replaceAndExec(const fs::path& exe, const fs::path& newFile, char** argv) {
    struct stat old{};
    if (::stat(exe.c_str(), &old) != 0) return Error(fmt::format("读取程序文件失败: {}", std::strerror(errno)));
    if (::chmod(newFile.c_str(), old.st_mode & 07777) != 0)
        return Error(fmt::format("设置新版本权限失败: {}", std::strerror(errno)));
    const fs::path backup = exe.string() + ".old";
    std::error_code ec;
    fs::rename(exe, backup, ec);
    if (ec) return Error(fmt::format("备份旧版本失败: {}", ec.message()));
    fs::rename(newFile, exe, ec);
    if (ec) {
        std::error_code ignored;
        fs::rename(backup, exe, ignored);
        return Error(fmt::format("替换程序文件失败: {}", ec.message()));
    }
    ::execv(exe.c_str(), argv);
    const std::string why = std::strerror(errno);
    core::logErr("[更新]", "启动新版本失败: {}，已恢复旧版本", why);
    // The failed file is kept for a look; the old one goes back in place and runs again.
    std::error_code ignored;
    fs::rename(exe, exe.string() + ".failed", ignored);
    fs::rename(backup, exe, ec);
    if (ec) return Error(fmt::format("启动新版本失败: {}；恢复旧版本也失败: {}", why, ec.message()));
    ::execv(exe.c_str(), argv);
    return Error(fmt::format("启动新版本失败: {}；重新启动旧版本也失败: {}", why, std::strerror(errno)));
}

}  // namespace orvinex::update
