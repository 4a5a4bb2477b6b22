#include "demo/demo_group.hpp"

#include <algorithm>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "platform/files.hpp"
#include "platform/image.hpp"
#include "demo/demo_state.hpp"

namespace orvinex::demo {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Standard Base64 back to bytes; white space is skipped, anything else outside the
// alphabet fails.
std::optional<std::string> base64Decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+' || c == '-') return 62;
        if (c == '/' || c == '_') return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=' || c == '\n' || c == '\r' || c == ' ') continue;
        const int v = value(c);
        if (v < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

// The file name extension an image's first bytes call for.
std::string imageExtension(std::string_view bytes) {
    if (bytes.starts_with("\xFF\xD8\xFF")) return ".jpg";
    if (bytes.starts_with("\x89PNG")) return ".png";
    if (bytes.starts_with("GIF8")) return ".gif";
    if (bytes.size() > 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return ".webp";
    if (bytes.starts_with("BM")) return ".bmp";
    return ".img";
}

}  // namespace

std::string textParam(const Json& params, const char* key) {
    if (!params.is_object()) return {};
    auto it = params.find(key);
    if (it == params.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    return {};
}

std::string muteText(int64_t seconds) {
    if (seconds % 86400 == 0) return fmt::format("{} 天", seconds / 86400);
    if (seconds % 3600 == 0) return fmt::format("{} 小时", seconds / 3600);
    if (seconds % 60 == 0) return fmt::format("{} 分钟", seconds / 60);
    return fmt::format("{} 秒", seconds);
}

Result<std::string> avatarJpeg(int64_t qq, int size) {
    size = std::clamp(size, 16, 640);
    static constexpr uint32_t kColours[] = {0x5B8FF9, 0x61DDAA, 0xF6BD16, 0x7262FD, 0x78D3F8,
                                            0x9661BC, 0xF6903D, 0x008685, 0xF08BB4, 0x65789B};
    const uint32_t c = kColours[static_cast<uint64_t>(qq) % std::size(kColours)];
    platform::Image img(size, size, static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8),
                        static_cast<uint8_t>(c));
    // A light figure: a round head over rounded shoulders.
    const double s = size;
    const double headX = s / 2, headY = s * 0.40, headR = s * 0.18;
    const double bodyX = s / 2, bodyY = s * 0.98, bodyRx = s * 0.34, bodyRy = s * 0.36;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const double hx = (x + 0.5 - headX) / headR, hy = (y + 0.5 - headY) / headR;
            const double bx = (x + 0.5 - bodyX) / bodyRx, by = (y + 0.5 - bodyY) / bodyRy;
            if (hx * hx + hy * hy <= 1.0 || bx * bx + by * by <= 1.0) {
                uint8_t* p = img.at(x, y);
                p[0] = p[1] = p[2] = 245;
            }
        }
    return platform::encodeJpeg(img, 90);
}

DemoGroup::DemoGroup(DemoGroupOptions options) : opts_(std::move(options)) {
    const int64_t joined = nowSeconds() - 86400 * 30;
    members_.push_back(DemoMember{kDemoSelf, std::string(kDemoBotName), "admin", "", {}, joined});
    members_.push_back(DemoMember{kDemoOwner, std::string(kDemoOwnerName), "owner", "", {}, joined});
    for (const char* name : {"管理小王", "成员甲", "成员乙"}) {
        DemoMember m{nextUserId(), name, members_.size() == 2 ? "admin" : "member", "", {}, joined};
        members_.push_back(std::move(m));
    }
    for (const auto& m : members_) strangers_[m.id] = m.name;
    restore();
}

ActionOutcome DemoGroup::handle(std::string_view action, const Json& params) {
    ActionOutcome out = handleAction(action, params);
    saveIfChanged();
    return out;
}

Result<InputOutcome> DemoGroup::join(std::string_view name) {
    auto out = joinMember(name);
    saveIfChanged();
    return out;
}

Result<InputOutcome> DemoGroup::leave(std::string_view name) {
    auto out = leaveMember(name);
    saveIfChanged();
    return out;
}

Result<InputOutcome> DemoGroup::request(std::string_view name, std::string_view comment) {
    auto out = askToJoin(name, comment);
    saveIfChanged();
    return out;
}

int64_t DemoGroup::nextUserId() { return nextUser_++; }

DemoMember* DemoGroup::findByName(std::string_view name) {
    for (auto& m : members_)
        if (m.name == name) return &m;
    return nullptr;
}

DemoMember* DemoGroup::findById(int64_t id) {
    for (auto& m : members_)
        if (m.id == id) return &m;
    return nullptr;
}

std::string DemoGroup::nameOf(int64_t id) const {
    for (const auto& m : members_)
        if (m.id == id) return m.name;
    auto it = strangers_.find(id);
    return it != strangers_.end() ? it->second : std::to_string(id);
}

std::vector<DemoMember> DemoGroup::members() const {
    std::lock_guard lock(mu_);
    return members_;
}

std::optional<DemoMember> DemoGroup::member(std::string_view name) const {
    std::lock_guard lock(mu_);
    for (const auto& m : members_)
        if (m.name == name) return m;
    return std::nullopt;
}

std::size_t DemoGroup::savedImages() const {
    std::lock_guard lock(mu_);
    return savedImages_;
}

// ---- events ----------------------------------------------------------------------------

Json DemoGroup::memberJson(const DemoMember& m) const {
    const auto now = Clock::now();
    const int64_t mutedFor =
        m.mutedUntil > now ? std::chrono::duration_cast<std::chrono::seconds>(m.mutedUntil - now).count() : 0;
    return Json{{"group_id", kDemoGroup},      {"user_id", m.id},
                {"nickname", m.name},          {"card", m.card},
                {"sex", "unknown"},            {"age", 0},
                {"area", ""},                  {"level", "1"},
                {"qq_level", 20},              {"join_time", m.joinTime},
                {"last_sent_time", nowSeconds()}, {"title_expire_time", 0},
                {"unfriendly", false},         {"card_changeable", true},
                {"is_robot", m.id == kDemoSelf}, {"shut_up_timestamp", mutedFor > 0 ? nowSeconds() + mutedFor : 0},
                {"role", m.role},              {"title", ""}};
}

Json DemoGroup::groupJson() const {
    return Json{{"group_all_shut", wholeBan_ ? -1 : 0},
                {"group_remark", ""},
                {"group_id", kDemoGroup},
                {"group_name", std::string(kDemoGroupName)},
                {"member_count", members_.size()},
                {"max_member_count", 500}};
}

Json DemoGroup::baseEvent(std::string_view postType) const {
    return Json{{"time", nowSeconds()}, {"self_id", kDemoSelf}, {"post_type", postType}};
}

Json DemoGroup::messageEvent(const DemoMember& from, Json segments, std::string raw, int64_t messageId) const {
    Json e = baseEvent("message");
    e["user_id"] = from.id;
    e["message_id"] = messageId;
    e["message_seq"] = messageId;
    e["real_id"] = messageId;
    e["real_seq"] = std::to_string(messageId);
    e["message_type"] = "group";
    e["sender"] = Json{{"user_id", from.id}, {"nickname", from.name}, {"card", from.card}, {"role", from.role}};
    e["raw_message"] = std::move(raw);
    e["font"] = 14;
    e["sub_type"] = "normal";
    e["message"] = std::move(segments);
    e["message_format"] = "array";
    e["group_id"] = kDemoGroup;
    e["group_name"] = std::string(kDemoGroupName);
    return e;
}

Result<InputOutcome> DemoGroup::speak(std::string_view name, Json segments, std::string raw, std::string line) {
    std::lock_guard lock(mu_);
    if (!botInGroup_) return fail("{} 已不在群里了", kDemoBotName);
    DemoMember* m = findByName(name);
    if (!m) return fail("群里没有「{}」（/members 列出群成员，/join 名字 让新成员进群）", name);
    if (m->mutedUntil > Clock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(m->mutedUntil - Clock::now()).count();
        return fail("{} 正在禁言中（还剩 {} 秒），发不了言", m->name, left);
    }
    if (wholeBan_ && m->role == "member") return fail("全员禁言中，{} 发不了言", m->name);
    const int64_t id = nextMessageId_++;
    messages_[id] = Message{m->id, false};
    InputOutcome out;
    out.events.push_back(messageEvent(*m, std::move(segments), std::move(raw), id));
    if (!line.empty()) out.lines.push_back(std::move(line));
    return out;
}

Result<InputOutcome> DemoGroup::say(std::string_view name, std::string_view rawText) {
    const std::string text = validUtf8(rawText);
    if (trim(text).empty()) return fail("消息是空的");
    // "@NAME" of a member becomes a mention, as a QQ client sends it when one picks a member.
    Json segments = Json::array();
    std::string raw, pending;
    auto flush = [&] {
        if (pending.empty()) return;
        segments.push_back(Json{{"type", "text"}, {"data", {{"text", pending}}}});
        raw += pending;
        pending.clear();
    };
    {
        std::lock_guard lock(mu_);
        std::size_t i = 0;
        while (i < text.size()) {
            const DemoMember* best = nullptr;
            if (text[i] == '@')
                for (const auto& m : members_)
                    if (std::string_view(text).substr(i + 1).starts_with(m.name) &&
                        (!best || m.name.size() > best->name.size()))
                        best = &m;
            if (!best) {
                pending.push_back(text[i++]);
                continue;
            }
            flush();
            segments.push_back(Json{{"type", "at"}, {"data", {{"qq", std::to_string(best->id)}, {"name", best->name}}}});
            raw += fmt::format("[CQ:at,qq={}]", best->id);
            i += 1 + best->name.size();
        }
    }
    flush();
    const std::string line = name == kDemoOwnerName ? std::string() : fmt::format("{}：{}", name, text);
    return speak(name, std::move(segments), raw, line);
}

Result<InputOutcome> DemoGroup::postImage(std::string_view name, const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return fail("找不到图片文件 {}", file.string());
    const auto size = fs::file_size(file, ec);
    if (ec || size > opts_.maxImageBytes)
        return fail("图片文件太大或读不了（最多 {} MiB）：{}", opts_.maxImageBytes >> 20, file.string());
    auto bytes = platform::readFile(file);
    if (!bytes) return fail("读不了图片文件 {}：{}", file.string(), bytes.error());
    std::string fileName;
    fs::path stored;
    {
        std::lock_guard lock(mu_);
        fileName = fmt::format("posted-{}{}", postedBase_ + ++postedImages_, imageExtension(*bytes));
    }
    if (auto made = platform::ensureDir(opts_.imageDir); !made) return std::unexpected(made.error());
    stored = fs::absolute(opts_.imageDir / fileName, ec);
    if (auto w = platform::writeFileAtomic(stored, *bytes); !w) return fail("保存图片失败：{}", w.error());
    {
        std::lock_guard lock(mu_);
        images_[fileName] = stored;
    }
    const std::string url = "file://" + stored.string();
    Json segments = Json::array({Json{{"type", "image"},
                                      {"data",
                                       {{"summary", "[图片]"},
                                        {"file", fileName},
                                        {"sub_type", 0},
                                        {"url", url},
                                        {"file_size", std::to_string(size)}}}}});
    const std::string raw = fmt::format("[CQ:image,file={},sub_type=0,url={},file_size={}]", fileName, url, size);
    return speak(name, std::move(segments), raw, fmt::format("{} 发了一张图片：{}", name, file.string()));
}

Result<InputOutcome> DemoGroup::joinMember(std::string_view rawName) {
    const std::string name = trim(validUtf8(rawName));
    if (name.empty()) return fail("用法：/join 名字");
    std::lock_guard lock(mu_);
    if (!botInGroup_) return fail("{} 已不在群里了", kDemoBotName);
    if (findByName(name)) return fail("「{}」已经在群里了", name);
    DemoMember m{nextUserId(), name, "member", "", {}, nowSeconds()};
    strangers_[m.id] = name;
    members_.push_back(m);
    Json e = baseEvent("notice");
    e["group_id"] = kDemoGroup;
    e["user_id"] = m.id;
    e["notice_type"] = "group_increase";
    e["operator_id"] = findByName("管理小王") ? findByName("管理小王")->id : kDemoOwner;
    e["sub_type"] = "approve";
    InputOutcome out;
    out.events.push_back(std::move(e));
    out.lines.push_back(fmt::format("{} 加入了本群（QQ {}）", name, m.id));
    return out;
}

Result<InputOutcome> DemoGroup::leaveMember(std::string_view rawName) {
    const std::string name = trim(validUtf8(rawName));
    std::lock_guard lock(mu_);
    DemoMember* m = findByName(name);
    if (!m) return fail("群里没有「{}」", name);
    if (m->role == "owner") return fail("群主不能退群");
    if (m->id == kDemoSelf) return fail("要让 {} 退群，请在群里发「退群」类指令", kDemoBotName);
    const int64_t id = m->id;
    std::erase_if(members_, [&](const DemoMember& x) { return x.id == id; });
    Json e = baseEvent("notice");
    e["group_id"] = kDemoGroup;
    e["user_id"] = id;
    e["notice_type"] = "group_decrease";
    e["operator_id"] = id;
    e["sub_type"] = "leave";
    InputOutcome out;
    out.events.push_back(std::move(e));
    out.lines.push_back(fmt::format("{} 退出了本群", name));
    return out;
}

Result<InputOutcome> DemoGroup::askToJoin(std::string_view rawName, std::string_view comment) {
    const std::string name = trim(validUtf8(rawName));
    if (name.empty()) return fail("用法：/request 名字 附言");
    std::lock_guard lock(mu_);
    if (!botInGroup_) return fail("{} 已不在群里了", kDemoBotName);
    if (findByName(name)) return fail("「{}」已经在群里了", name);
    int64_t user = 0;
    for (const auto& [id, known] : strangers_)
        if (known == name) user = id;
    if (user == 0) {
        user = nextUserId();
        strangers_[user] = name;
    }
    const std::string flag = fmt::format("{}{:06}", nowSeconds(), nextFlag_++);
    requests_[flag] = Request{user, name, validUtf8(comment)};
    Json e = baseEvent("request");
    e["request_type"] = "group";
    e["group_id"] = kDemoGroup;
    e["user_id"] = user;
    e["sub_type"] = "add";
    e["comment"] = validUtf8(comment);
    e["flag"] = flag;
    InputOutcome out;
    out.events.push_back(std::move(e));
    out.lines.push_back(comment.empty() ? fmt::format("{} 申请加入本群（QQ {}）", name, user)
                                        : fmt::format("{} 申请加入本群（QQ {}）：{}", name, user, comment));
    return out;
}

// ---- rendering -------------------------------------------------------------------------

std::string DemoGroup::saveImage(std::string_view file) {
    if (!file.starts_with("base64://")) return std::string(file);
    auto bytes = base64Decode(file.substr(9));
    if (!bytes) return "（图片数据无法解码）";
    std::size_t n = 0;
    {
        std::lock_guard lock(mu_);
        n = sentBase_ + ++savedImages_;
    }
    const fs::path path = opts_.imageDir / fmt::format("sent-{}{}", n, imageExtension(*bytes));
    if (auto made = platform::ensureDir(opts_.imageDir); !made) return "（图片保存失败：" + made.error().message() + "）";
    if (auto w = platform::writeFileAtomic(path, *bytes); !w) return "（图片保存失败：" + w.error().message() + "）";
    std::error_code ec;
    return fs::absolute(path, ec).string();
}

std::string DemoGroup::renderSegments(const Json& segments) {
    std::string out;
    for (const auto& seg : segments) {
        if (!seg.is_object()) continue;
        const std::string type = seg.value("type", "");
        const Json data = seg.contains("data") && seg["data"].is_object() ? seg["data"] : Json::object();
        if (type == "text") {
            out += textParam(data, "text");
        } else if (type == "at") {
            const std::string qq = textParam(data, "qq");
            if (qq == "all") {
                out += "@全体成员";
            } else {
                auto id = parseInt64(qq);
                std::lock_guard lock(mu_);
                out += "@" + (id ? nameOf(*id) : qq);
            }
        } else if (type == "image") {
            std::string file = textParam(data, "file");
            if (file.empty()) file = textParam(data, "url");
            out += "[图片 " + saveImage(file) + "]";
        } else if (type == "reply") {
            const auto id = parseInt64(textParam(data, "id"));
            std::lock_guard lock(mu_);
            auto it = id ? messages_.find(*id) : messages_.end();
            out += it != messages_.end() ? "[回复 " + nameOf(it->second.sender) + "] " : "[回复] ";
        } else if (type == "face") {
            out += "[表情]";
        } else if (type == "music") {
            const std::string title = textParam(data, "title");
            out += title.empty() ? "[音乐卡片]" : "[音乐卡片 " + title + "]";
        } else if (type == "json") {
            out += "[卡片消息]";
        } else {
            out += "[" + type + "]";
        }
    }
    return out;
}

std::string DemoGroup::renderMessage(const Json& message) {
    if (message.is_string()) return message.get<std::string>();
    if (message.is_array()) return renderSegments(message);
    if (message.is_object()) return renderSegments(Json::array({message}));
    return {};
}

}  // namespace orvinex::demo
