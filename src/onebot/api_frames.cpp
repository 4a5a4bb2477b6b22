#include "onebot/api_frames.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/json_fields.hpp"

namespace orvinex::onebot {

namespace {

// A JSON string: names and echoes are plain ASCII and go in as they are; anything else is
// escaped by the JSON library.
void appendJsonString(std::string& out, std::string_view s) {
    const bool plain = std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
    if (!plain) {
        out += dumpCompact(OrderedJson(s));
        return;
    }
    out += '"';
    out += s;
    out += '"';
}

}  // namespace

std::string requestText(std::string_view action, std::string_view echo, std::string_view paramsJson) {
    std::string text;
    text.reserve(32 + action.size() + echo.size() + paramsJson.size());
    text += R"({"action":)";
    appendJsonString(text, action);
    text += R"(,"echo":)";
    appendJsonString(text, echo);
    text += R"(,"params":)";
    text += paramsJson;
    text += '}';
    return text;
}

std::string echoText(uint64_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    std::string echo(1, 'e');
    echo.append(digits, end);
    return echo;
}

std::optional<FrameHead> frameHead(const Json& doc) {
    if (!doc.is_object()) return std::nullopt;
    FrameHead head;
    if (auto it = doc.find("echo"); it != doc.end()) {
        head.echoSeen = true;
        if (it->is_string()) head.echoKey = it->get<std::string>();
        else if (it->is_structured()) head.echoKey = "{}\x01";
        else head.echoKey = it->dump();
    }
    if (auto it = doc.find("post_type"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        head.postType = it->get<std::string>();
    }
    if (auto it = doc.find("self_id"); it != doc.end() && !it->is_null()) {
        if (!it->is_number_integer()) return std::nullopt;
        if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        head.selfId = it->get<int64_t>();
    }
    return head;
}

namespace {
// glibc's memmem skips ahead by pairs of bytes; string_view::find stops at every quote of the
// frame (JSON is full of them) and was ten times slower on a usual event.
bool holds(std::string_view frame, std::string_view needle) {
    return ::memmem(frame.data(), frame.size(), needle.data(), needle.size()) != nullptr;
}
}  // namespace

bool mayAnswerOrBeat(std::string_view frame) {
    return holds(frame, "\"echo\"") || holds(frame, "\"meta_event\"");
}

std::optional<ApiResponse> responseOf(Json& j) {
    if (!j.is_object()) return std::nullopt;
    ApiResponse r;
    if (!readField(j, "retcode", r.retcode) || !readField(j, "message", r.message) ||
        !readField(j, "wording", r.wording))
        return std::nullopt;
    if (auto it = j.find("data"); it != j.end()) r.data = std::move(*it);
    return r;
}

bool isTransportError(const Error& e) {
    const std::string& m = e.message();
    return m.starts_with("尚未连接") || m.starts_with("发送失败") || m.starts_with("响应超时");
}

Result<Json> responseOutcome(ApiResponse r) {
    if (r.retcode == 0 || r.retcode == 1) return std::move(r.data);
    return fail("retcode={} {}", r.retcode, r.wording.empty() ? r.message : r.wording);
}

}  // namespace orvinex::onebot
