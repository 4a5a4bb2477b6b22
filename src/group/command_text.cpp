#include "group/command_text.hpp"

#include "base/strings.hpp"
#include "core/brand.hpp"

namespace orvinex::group {

std::string commandText(const Message& segments) {
    std::string out;
    for (const auto& seg : segments) {
        if (seg.type == "text") out += seg.data.get("text");
        else if (seg.type == "at") out += "@" + seg.data.get("qq");
    }
    return out;
}

std::string describeMessage(const Message& segments) {
    std::string out;
    for (const auto& seg : segments) {
        const std::string& t = seg.type;
        if (t == "text") out += seg.data.get("text");
        else if (t == "at") out += "[@" + seg.data.get("qq") + "]";
        else if (t == "image") out += "[图片]";
        else if (t == "reply") out += "[引用]";
        else if (t == "video") out += "[视频]";
        else if (t == "record") out += "[语音]";
        else if (t == "face") out += "[表情]";
        else if (t == "json") out += "[卡片]";
        else if (t == "forward") out += "[合并转发]";
        else out += "[" + t + "]";
    }
    return trim(out);
}

std::optional<int64_t> parseAt(std::string_view text) {
    std::string_view t = trimView(text);
    if (!startsWith(t, "@")) return std::nullopt;
    auto v = parseInt64(trimView(t.substr(1)));
    if (!v || *v <= 0) return std::nullopt;
    return v;
}

std::optional<int64_t> parseTarget(std::string_view text) {
    std::string_view t = trimView(text);
    if (startsWith(t, "@")) return parseAt(t);
    auto v = parseInt64(t);
    if (!v || *v <= 0) return std::nullopt;
    return v;
}

std::string_view applyPersona(std::string_view text, std::string_view name, std::string& buf) {
    if (name == core::kBuiltinBotName) return text;
    if (startsWith(text, name)) {
        buf.assign(core::kBuiltinBotName);
        buf.append(text.substr(name.size()));
        return buf;
    }
    if (startsWith(text, core::kBuiltinBotName)) return buf.assign(1, '\0');
    return text;
}

}  // namespace orvinex::group
