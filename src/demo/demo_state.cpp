#include "demo/demo_state.hpp"

#include <algorithm>
#include <system_error>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "platform/files.hpp"

namespace orvinex::demo {

namespace fs = std::filesystem;

std::string demoStateText(const DemoState& state) {
    OrderedJson members = OrderedJson::array();
    for (const auto& m : state.members)
        members.push_back(OrderedJson{
            {"id", m.id}, {"name", m.name}, {"role", m.role}, {"card", m.card}, {"join_time", m.joinTime}});
    OrderedJson seen = OrderedJson::object();
    for (const auto& [id, name] : state.strangers) seen[std::to_string(id)] = name;
    return OrderedJson{{"next_user", state.nextUser}, {"members", std::move(members)}, {"seen", std::move(seen)}}.dump(2);
}

Result<std::optional<DemoState>> loadDemoState(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::optional<DemoState>();
    auto text = platform::readFile(file);
    if (!text) return std::unexpected(text.error());
    const Json j = Json::parse(*text, nullptr, false);
    if (!j.is_object() || !j.contains("next_user") || !j["next_user"].is_number_integer() ||
        !j.contains("members") || !j["members"].is_array())
        return fail("{} 无法解析", file.filename().string());
    DemoState state;
    state.nextUser = j["next_user"].get<int64_t>();
    for (const auto& m : j["members"]) {
        if (!m.is_object() || !m.contains("id") || !m["id"].is_number_integer() || !m.contains("name") ||
            !m["name"].is_string())
            return fail("{} 无法解析", file.filename().string());
        DemoMember member;
        member.id = m["id"].get<int64_t>();
        member.name = m["name"].get<std::string>();
        member.role = m.value("role", std::string("member"));
        member.card = m.value("card", std::string());
        member.joinTime = m.value("join_time", int64_t{0});
        state.members.push_back(std::move(member));
    }
    if (j.contains("seen") && j["seen"].is_object())
        for (const auto& [key, name] : j["seen"].items())
            if (auto id = parseInt64(key); id && name.is_string()) state.strangers[*id] = name.get<std::string>();
    return std::optional<DemoState>(std::move(state));
}

std::size_t highestImageNumber(const fs::path& dir, std::string_view prefix) {
    std::size_t highest = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        const std::string_view digits = rest.substr(0, rest.find('.'));
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        if (auto n = parseInt64(digits); n && *n > 0) highest = std::max(highest, static_cast<std::size_t>(*n));
    }
    return highest;
}

// ---- the group's side: taken up at its start, written after each change -----------------

void DemoGroup::restore() {
    sentBase_ = highestImageNumber(opts_.imageDir, "sent-");
    postedBase_ = highestImageNumber(opts_.imageDir, "posted-");
    if (opts_.stateFile.empty()) return;
    auto loaded = loadDemoState(opts_.stateFile);
    if (!loaded) {
        std::error_code ec;
        fs::rename(opts_.stateFile, opts_.stateFile.string() + ".bad", ec);
        return;
    }
    if (!*loaded) return;
    DemoState& state = **loaded;
    std::vector<DemoMember> kept;
    for (auto& m : state.members) {
        if (m.id <= 0 || m.name.empty()) continue;
        if (m.role != "owner" && m.role != "admin") m.role = "member";
        kept.push_back(std::move(m));
    }
    // The bot and the owner are always there.
    for (int64_t fixed : {kDemoOwner, kDemoSelf})
        if (std::none_of(kept.begin(), kept.end(), [&](const DemoMember& m) { return m.id == fixed; }))
            if (const DemoMember* m = findById(fixed)) kept.insert(kept.begin(), *m);
    members_ = std::move(kept);
    for (const auto& [id, name] : state.strangers) strangers_.try_emplace(id, name);
    int64_t next = std::max(nextUser_, state.nextUser);
    for (const auto& [id, name] : strangers_)
        if (id != kDemoSelf && id != kDemoOwner) next = std::max(next, id + 1);
    nextUser_ = next;
    savedState_ = demoStateText(DemoState{members_, strangers_, nextUser_});
}

void DemoGroup::saveIfChanged() {
    if (opts_.stateFile.empty()) return;
    std::lock_guard serial(saveMu_);
    std::string text;
    {
        std::lock_guard lock(mu_);
        text = demoStateText(DemoState{members_, strangers_, nextUser_});
    }
    if (text == savedState_) return;
    if (platform::writeFileAtomic(opts_.stateFile, text)) savedState_ = std::move(text);
}

}  // namespace orvinex::demo
