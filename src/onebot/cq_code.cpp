#include "onebot/cq_code.hpp"

#include <array>

namespace orvinex::onebot {

namespace {

constexpr std::string_view kOpen = "[CQ:";

struct Entity {
    std::string_view text;
    char c;
};
constexpr std::array<Entity, 4> kEntities{{{"&amp;", '&'}, {"&#91;", '['}, {"&#93;", ']'}, {"&#44;", ','}}};

bool isTypeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// Whether a code's body (between "[CQ:" and "]") is `type` followed by `,key=value`
// parameters. Empty parameters (a stray comma) are passed over.
bool wellFormed(std::string_view body) {
    const std::size_t comma = body.find(',');
    const std::string_view type = body.substr(0, comma);
    if (type.empty()) return false;
    for (char c : type)
        if (!isTypeChar(c)) return false;
    if (comma == std::string_view::npos) return true;
    for (std::string_view rest = body.substr(comma + 1);;) {
        const std::size_t next = rest.find(',');
        const std::string_view param = rest.substr(0, next);
        if (!param.empty()) {
            const std::size_t eq = param.find('=');
            if (eq == 0 || eq == std::string_view::npos) return false;
        }
        if (next == std::string_view::npos) return true;
        rest = rest.substr(next + 1);
    }
}

// Writes the segment of a well-formed code's body into `seg`.
void writeCode(std::string_view body, Segment& seg) {
    const std::size_t comma = body.find(',');
    seg.type.assign(body.substr(0, comma));
    std::size_t used = 0;
    std::string_view rest = comma == std::string_view::npos ? std::string_view() : body.substr(comma + 1);
    while (!rest.empty()) {
        const std::size_t next = rest.find(',');
        const std::string_view param = rest.substr(0, next);
        if (!param.empty()) {
            const std::size_t eq = param.find('=');
            std::string& value = seg.data.reuseSlot(used, param.substr(0, eq));
            value.clear();
            cqUnescapeInto(value, param.substr(eq + 1), true);
        }
        if (next == std::string_view::npos) break;
        rest = rest.substr(next + 1);
    }
    seg.data.keep(used);
}

// The next segment of a message being written: an earlier message's, when there is one.
Segment& nextSegment(Message& msg, std::size_t used) {
    return used < msg.size() ? msg[used] : msg.emplace_back();
}

}  // namespace

void cqUnescapeInto(std::string& out, std::string_view s, bool inValue) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t amp = s.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(s.substr(i));
            break;
        }
        out.append(s.substr(i, amp - i));
        bool resolved = false;
        for (const auto& e : kEntities) {
            if (e.c == ',' && !inValue) continue;
            if (s.compare(amp, e.text.size(), e.text) == 0) {
                out.push_back(e.c);
                i = amp + e.text.size();
                resolved = true;
                break;
            }
        }
        if (!resolved) {
            out.push_back('&');
            i = amp + 1;
        }
    }
}

void parseCqMessage(std::string_view text, Message& out) {
    std::size_t used = 0;
    // Text waiting to become a segment runs from here: what lies between well-formed
    // codes, malformed codes included.
    std::size_t textFrom = 0;
    auto flushText = [&](std::size_t to) {
        if (to <= textFrom) return;
        Segment& seg = nextSegment(out, used++);
        seg.type.assign("text");
        std::size_t members = 0;
        std::string& value = seg.data.reuseSlot(members, "text");
        value.clear();
        cqUnescapeInto(value, text.substr(textFrom, to - textFrom), false);
        seg.data.keep(members);
    };
    std::size_t at = 0;
    while (true) {
        const std::size_t open = text.find(kOpen, at);
        if (open == std::string_view::npos) break;
        const std::size_t bodyFrom = open + kOpen.size();
        // The code ends at the first ']'; a '[' before it means this opening is plain text.
        const std::size_t close = text.find_first_of("[]", bodyFrom);
        if (close == std::string_view::npos) break;  // never closed: the rest is text
        if (text[close] == '[') {
            at = close;
            continue;
        }
        const std::string_view body = text.substr(bodyFrom, close - bodyFrom);
        at = close + 1;
        if (!wellFormed(body)) continue;  // stays part of the text
        flushText(open);
        writeCode(body, nextSegment(out, used++));
        textFrom = at;
    }
    flushText(text.size());
    out.resize(used);
}

}  // namespace orvinex::onebot
