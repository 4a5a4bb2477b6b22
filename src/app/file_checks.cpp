#include "app/file_checks.hpp"

#include "base/json.hpp"
#include "core/log.hpp"
#include "platform/files.hpp"

namespace orvinex::app {

namespace fs = std::filesystem;

void reportDamaged(const fs::path& file, std::string_view tag, std::string_view why, std::string_view untilWhat,
                   const platform::Clock& clock) {
    const std::string name = file.filename().string();
    auto bytes = platform::readFile(file);
    if (!bytes) {
        core::logErr(tag, "{} 无法读取，{}前不会覆盖它: {}", name, untilWhat, why);
        return;
    }
    auto aside = platform::keepAside(file, *bytes, clock.localTime(clock.now()));
    if (aside)
        core::logErr(tag, "{} 已损坏，原内容已备份为 {}，{}前不会覆盖原文件: {}", name, aside->filename().string(),
                     untilWhat, why);
    else
        core::logErr(tag, "{} 已损坏（备份失败: {}），{}前不会覆盖原文件: {}", name, aside.error(), untilWhat, why);
}

bool existsButUnusable(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return false;
    auto text = platform::readFile(file);
    return !text || !parseJson(*text);
}

void tightenSecretFile(const fs::path& file) {
    auto changed = platform::restrictToOwner(file);
    if (!changed)
        core::logErr("[配置]", "{} 含有密码或令牌，但无法收紧其权限: {}", file.filename().string(), changed.error());
    else if (*changed)
        core::logLine("[配置]", "{} 含有密码或令牌，其权限已收紧为仅本用户可读写(0600)", file.filename().string());
}

std::optional<std::string> onlySubfolder(const fs::path& root) {
    std::optional<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory(ec)) continue;
        if (found) return std::nullopt;
        found = it->path().filename().string();
    }
    return found;
}

void checkWritable(const fs::path& dir) {
    if (auto r = platform::probeWritable(dir); !r)
        core::logErr("[配置]", "数据目录 {} 无法写入，本次运行中的修改将无法保存: {}", dir.string(), r.error());
}

}  // namespace orvinex::app
