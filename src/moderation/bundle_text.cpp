#include "moderation/bundle_text.hpp"

#include <re2/re2.h>

#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "onebot/cq_code.hpp"

namespace orvinex::moderation {

namespace {

void addLine(std::string& out, std::string_view line) {
    const std::string_view t = trimView(line);
    if (t.empty()) return;
    if (!out.empty()) out += '\n';
    out += t;
}

// prompt, desc and every title/desc/tag one or two levels under meta, as JSON cards write them.
void jsonCardText(const Json& card, std::string& out) {
    for (const char* key : {"prompt", "desc"})
        if (auto it = card.find(key); it != card.end() && it->is_string()) addLine(out, it->get<std::string>());
    auto meta = card.find("meta");
    if (meta == card.end() || !meta->is_object()) return;
    for (const auto& [name, part] : meta->items()) {
        if (!part.is_object()) continue;
        for (const char* key : {"title", "desc", "tag", "prompt"})
            if (auto it = part.find(key); it != part.end() && it->is_string()) addLine(out, it->get<std::string>());
    }
}

std::string xmlUnescape(std::string s) {
    for (auto [from, to] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}})
        s = replaceAll(s, from, to);
    return s;
}

void xmlCardText(const std::string& xml, std::string& out) {
    static const RE2 attr(R"re(\b(?:brief|title|summary)="([^"]*)")re");
    static const RE2 tag(R"re(<(title|summary)[^>]*>([^<]*)</)re");
    re2::StringPiece in(xml);
    std::string value, name;
    while (RE2::FindAndConsume(&in, attr, &value)) addLine(out, xmlUnescape(value));
    in = re2::StringPiece(xml);
    while (RE2::FindAndConsume(&in, tag, &name, &value)) addLine(out, xmlUnescape(value));
}

}  // namespace

onebot::Message messageSegments(const Json& node) {
    onebot::Message msg;
    const Json* content = nullptr;
    for (const char* key : {"message", "content"})
        if (auto it = node.find(key); it != node.end()) {
            content = &*it;
            break;
        }
    if (!content) {
        // go-cqhttp's node form: {"type": "node", "data": {"content": …}}
        if (auto data = node.find("data"); data != node.end() && data->is_object()) return messageSegments(*data);
        return msg;
    }
    if (content->is_string()) {
        onebot::parseCqMessage(content->get<std::string>(), msg);
    } else if (content->is_array()) {
        if (auto decoded = onebot::decodeMessage(content->dump())) msg = std::move(*decoded);
    }
    return msg;
}

std::string cardVisibleText(const onebot::Segment& seg) {
    std::string out;
    const std::string& data = seg.data.get("data");
    if (seg.type == "json") {
        if (auto card = parseJson(data); card && card->is_object()) jsonCardText(*card, out);
    } else if (seg.type == "xml") {
        xmlCardText(data, out);
    }
    return out;
}

BundleContent bundleContent(const Json& answer, std::size_t maxMessages, std::size_t maxText, std::size_t maxImages) {
    BundleContent out;
    const Json* list = &answer;
    if (answer.is_object())
        for (const char* key : {"messages", "message"})
            if (auto it = answer.find(key); it != answer.end() && it->is_array()) {
                list = &*it;
                break;
            }
    if (!list->is_array()) return out;
    for (const auto& node : *list) {
        if (!node.is_object()) continue;
        if (out.messages == maxMessages || out.text.size() >= maxText) {
            out.cut = true;
            break;
        }
        ++out.messages;
        std::string line;
        for (const auto& seg : messageSegments(node)) {
            if (seg.type == "text") line += seg.data.get("text");
            else if (seg.type == "json" || seg.type == "xml") addLine(line, cardVisibleText(seg));
            else if (seg.type == "image" && out.images.size() < maxImages) {
                const std::string& url = seg.data.get("url");
                std::string ref = url.empty() ? seg.data.get("file") : url;
                if (!ref.empty()) out.images.push_back(std::move(ref));
            }
        }
        addLine(out.text, line);
    }
    if (out.text.size() > maxText) {
        out.text = firstCodePoints(out.text, maxText);  // at most maxText code points, whole characters
        out.cut = true;
    }
    return out;
}

}  // namespace orvinex::moderation
