#include "moderation/strike_file.hpp"

#include <system_error>

#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "core/log.hpp"
#include "platform/files.hpp"

namespace orvinex::moderation {

namespace fs = std::filesystem;
using core::logErr;
using core::logLine;

namespace {
constexpr std::string_view kTag = "[违规]";
}

StrikeFile::StrikeFile(std::function<fs::path()> folder, platform::TaskScope& scope)
    : folder_(std::move(folder)), scope_(scope) {}

std::string StrikeFile::encode(const StrikeBook& book) {
    OrderedJson doc = OrderedJson::object();
    for (const auto& [group, members] : book) {
        OrderedJson g = OrderedJson::object();
        for (const auto& [member, strikes] : members) {
            OrderedJson list = OrderedJson::array();
            for (const auto& s : strikes) {
                OrderedJson one{{"at", s.atMs}, {"reason", s.reason}};
                if (s.clearedBy != 0) one["cleared_by"] = s.clearedBy;
                list.push_back(std::move(one));
            }
            if (!list.empty()) g[std::to_string(member)] = std::move(list);
        }
        if (!g.empty()) doc[std::to_string(group)] = std::move(g);
    }
    return dumpIndented(doc);
}

Result<StrikeBook> StrikeFile::decode(std::string_view text) {
    auto doc = parseJson(text);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_object()) return fail("不是 JSON 对象");
    StrikeBook book;
    for (const auto& [gkey, members] : doc->items()) {
        auto group = parseInt64(gkey);
        if (!group || !members.is_object()) return fail("群 {} 的记录无效", gkey);
        for (const auto& [mkey, list] : members.items()) {
            auto member = parseInt64(mkey);
            if (!member || !list.is_array()) return fail("群 {} 成员 {} 的记录无效", gkey, mkey);
            auto& strikes = book[*group][*member];
            for (const auto& item : list) {
                Strike s;
                if (!item.is_object() || !readField(item, "at", s.atMs) || !readField(item, "reason", s.reason))
                    return fail("群 {} 成员 {} 的违规记录无效", gkey, mkey);
                if (item.contains("cleared_by") && !readField(item, "cleared_by", s.clearedBy))
                    return fail("群 {} 成员 {} 的 cleared_by 无效", gkey, mkey);
                strikes.push_back(std::move(s));
            }
            if (strikes.empty()) book[*group].erase(*member);
        }
        if (book[*group].empty()) book.erase(*group);
    }
    return book;
}

Result<StrikeBook> StrikeFile::load() {
    const fs::path file = folder_() / std::string(kStrikeFile);
    std::lock_guard one(writeMu_);
    {
        std::lock_guard lock(mu_);
        changes_.clear();
    }
    file_ = file;
    book_.clear();
    held_ = false;
    dirty_ = false;
    std::error_code ec;
    if (!fs::exists(file, ec)) return StrikeBook{};
    auto text = platform::readFile(file);
    if (!text) {
        // Whatever it holds stays as it is.
        held_ = true;
        return fail("读取 {} 失败: {}", file.filename().string(), text.error().message());
    }
    auto book = decode(*text);
    if (!book) {
        const std::tm now = platform::localTime(std::chrono::system_clock::now());
        auto aside = platform::keepAside(file, *text, now);
        logErr(kTag, "{} 无法解析（{}），已另存为 {}，违规记录从空开始", file.filename().string(), book.error(),
               aside ? aside->filename().string() : std::string("（另存失败）"));
        if (!aside) held_ = true;
        return StrikeBook{};
    }
    book_ = *book;
    return book;
}

void StrikeFile::put(int64_t group, int64_t member, const std::vector<Strike>& strikes) {
    std::lock_guard lock(mu_);
    changes_[group][member] = strikes;  // none: the member goes
    if (queued_) return;
    // The changes of the next moment go together: a raid's thousand strikes are a few writes.
    queued_ = true;
    scope_.after(kWriteDelay, "strike-write", [this] {
        if (!scope_.spawn("strike-write", [this] { write(); })) write();
    });
    if (scope_.stopping()) queued_ = false;  // Stop writes what is left
}

void StrikeFile::write() {
    std::lock_guard one(writeMu_);
    StrikeBook changes;
    {
        std::lock_guard lock(mu_);
        queued_ = false;
        changes.swap(changes_);
    }
    for (auto& [group, members] : changes)
        for (auto& [member, strikes] : members) {
            if (!strikes.empty()) {
                book_[group][member] = std::move(strikes);
                continue;
            }
            if (auto g = book_.find(group); g != book_.end()) {
                g->second.erase(member);
                if (g->second.empty()) book_.erase(g);
            }
        }
    if (changes.empty() && !dirty_) return;
    if (held_ || file_.empty()) return;
    if (auto w = platform::writeFileAtomic(file_, encode(book_)); !w) {
        logErr(kTag, "保存 {} 失败: {}", file_.filename().string(), w.error());
        dirty_ = true;
        return;
    }
    dirty_ = false;
}

bool StrikeFile::flush() {
    write();
    std::lock_guard one(writeMu_);
    return !dirty_ || held_;
}

}  // namespace orvinex::moderation
