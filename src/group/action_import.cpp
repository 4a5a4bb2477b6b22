#include "group/action_import.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>
#include <vector>

#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "core/log.hpp"

namespace orvinex::group {

namespace fs = std::filesystem;
using core::logErr;
using core::logLine;

namespace {

constexpr std::string_view kImportedSuffix = ".imported";

// The old files of the folder, oldest first: the rotated ones by falling number, then the file itself.
std::vector<fs::path> oldFiles(const fs::path& folder) {
    const std::string base(kActionLogFile);
    std::vector<std::pair<int64_t, fs::path>> rotated;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(folder, ec)) {
        const std::string name = item.path().filename().string();
        if (!item.is_regular_file(ec) || !startsWith(name, base + ".")) continue;
        if (auto n = parseInt64(std::string_view(name).substr(base.size() + 1)); n && *n > 0)
            rotated.emplace_back(*n, item.path());
    }
    std::sort(rotated.begin(), rotated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> out;
    for (auto& [n, path] : rotated) out.push_back(std::move(path));
    if (fs::is_regular_file(folder / base, ec)) out.push_back(folder / base);
    return out;
}

// One line: an entry, or the result of an entry before it. False when it cannot be read.
bool importLine(ActionStore& store, std::string_view line, ActionImport& report, Result<>& failure) {
    Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    const auto group = j.contains("group") ? jsonInt64(j["group"]) : std::nullopt;
    const auto n = j.contains("n") ? jsonInt64(j["n"]) : std::nullopt;
    if (!group || !n || *n <= 0) return false;
    if (!j.contains("kind")) {
        auto it = j.find("result");
        if (it == j.end() || !it->is_string()) return false;
        failure = store.setResult(*group, *n, it->get_ref<const std::string&>());  // its entry may have gone with an older file
        return true;
    }
    auto e = entryFromJson(j);
    if (!e) return false;
    ++report.entries;
    failure = store.insert(*e, true);
    return true;
}

}  // namespace

fs::path importedName(const fs::path& file) {
    fs::path aside = file.string() + std::string(kImportedSuffix);
    std::error_code ec;
    for (int i = 2; fs::exists(aside, ec); ++i) aside = file.string() + std::string(kImportedSuffix) + "-" + std::to_string(i);
    return aside;
}

Result<ActionImport> importActionFiles(ActionStore& store, const fs::path& folder) {
    ActionImport report;
    const std::vector<fs::path> files = oldFiles(folder);
    if (files.empty()) return report;
    auto txn = platform::SqliteTransaction::begin(store.db());
    if (!txn) return std::unexpected(txn.error());
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) return fail("无法读取 {}", file.filename().string());
        std::size_t skipped = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            Result<> written;
            if (!importLine(store, line, report, written)) ++skipped;
            if (!written) return wrap(written.error(), "导入 {} 失败: {}", file.filename().string());
        }
        if (skipped > 0) logErr("[操作记录]", "读取 {} 时跳过 {} 行损坏的记录", file.filename().string(), skipped);
        report.skipped += skipped;
    }
    if (auto r = txn->commit(); !r) return std::unexpected(r.error());
    // In the database now: the files are kept aside under another name, so they are not read again.
    for (const fs::path& file : files) {
        std::error_code ec;
        fs::rename(file, importedName(file), ec);
        if (ec) logErr("[操作记录]", "导入后改名 {} 失败: {}", file.filename().string(), ec.message());
        else ++report.files;
    }
    logLine("[操作记录]", "已将旧记录文件 {} 个（{} 条操作）导入数据库，原文件已改名为 *{}", report.files, report.entries,
            kImportedSuffix);
    return report;
}

}  // namespace orvinex::group
