#include "onebot/event.hpp"

#include "base/strings.hpp"
#include "onebot/cq_code.hpp"

#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvinex::onebot {

// ---------------------------------------------------------------------------------------
// SegmentData

SegmentData::SegmentData(std::initializer_list<Entry> entries) {
    for (const auto& e : entries) set(e.first, e.second);
}

const std::string* SegmentData::find(std::string_view name) const {
    for (const auto& e : entries_)
        if (e.first == name) return &e.second;
    return nullptr;
}

const std::string& SegmentData::get(std::string_view name) const {
    static const std::string empty;
    const std::string* v = find(name);
    return v != nullptr ? *v : empty;
}

void SegmentData::set(std::string name, std::string value) {
    for (auto& e : entries_) {
        if (e.first == name) {
            e.second = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(name), std::move(value));
}

std::string& SegmentData::reuseSlot(std::size_t& used, std::string_view name) {
    for (std::size_t i = 0; i < used; ++i)
        if (entries_[i].first == name) return entries_[i].second;
    if (used < entries_.size()) entries_[used].first.assign(name);
    else entries_.emplace_back(std::string(name), std::string());
    return entries_[used++].second;
}

// ---------------------------------------------------------------------------------------
// Decoding. A single pass over the frame's bytes that checks the JSON grammar everywhere
// (also inside values it skips), decodes the known keys into place and keeps the raw text
// of segment data members. No recursion beyond the fixed shape of an event: skipped values
// are walked with an explicit stack, so deep nesting cannot exhaust the thread's stack.

namespace {

// Values nested deeper than this are refused (the usual limit of JSON decoders).
constexpr int kMaxDepth = 10000;

struct Failure {
    std::string_view message;
};

constexpr std::string_view kSyntax = "事件不是有效的 JSON";
constexpr std::string_view kType = "事件字段类型不符";
constexpr std::string_view kDepth = "事件嵌套过深";

inline bool isWs(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

inline int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the well-formed UTF-8 sequence at p, or 0 when the bytes there are not one.
inline std::size_t utf8Len(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    const std::size_t left = static_cast<std::size_t>(end - p);
    auto cont = [&](std::size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
    if (c < 0x80) return 1;
    if (c < 0xC2) return 0;
    if (c < 0xE0) return cont(1) ? 2 : 0;
    if (c < 0xF0) {
        if (left < 2) return 0;
        const unsigned char c1 = p[1];
        if (c == 0xE0 && c1 < 0xA0) return 0;
        if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
        return cont(1) && cont(2) ? 3 : 0;
    }
    if (c < 0xF5) {
        if (left < 2) return 0;
        const unsigned char c1 = p[1];
        if (c == 0xF0 && c1 < 0x90) return 0;
        if (c == 0xF4 && c1 > 0x8F) return 0;
        return cont(1) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}


constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The four hex digits at p (already checked by the scanner).
inline uint32_t hex4(const char* p) {
    return static_cast<uint32_t>(hexVal(p[0]) << 12 | hexVal(p[1]) << 8 | hexVal(p[2]) << 4 | hexVal(p[3]));
}

// Decodes the body of a checked JSON string: escapes are resolved, a lone surrogate and
// every byte that does not start a well-formed UTF-8 sequence become U+FFFD.
void decodeStringBody(const char* b, const char* e, std::string& out) {
    out.clear();
    out.reserve(static_cast<std::size_t>(e - b));
    const char* p = b;
    while (p < e) {
        const char* run = p;
        while (p < e && *p != '\\' && static_cast<unsigned char>(*p) < 0x80) ++p;
        // Valid multi-byte sequences join the run as they are.
        while (p < e && *p != '\\') {
            std::size_t n = utf8Len(reinterpret_cast<const unsigned char*>(p),
                                    reinterpret_cast<const unsigned char*>(e));
            if (n == 0) break;
            p += n;
        }
        out.append(run, static_cast<std::size_t>(p - run));
        if (p >= e) break;
        if (*p != '\\') {  // an invalid byte
            out.append(kReplacement);
            ++p;
            continue;
        }
        const char c = p[1];
        p += 2;
        switch (c) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                uint32_t cp = hex4(p);
                p += 4;
                if (cp >= 0xD800 && cp < 0xE000) {
                    if (cp < 0xDC00 && e - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                        uint32_t lo = hex4(p + 2);
                        if (lo >= 0xDC00 && lo < 0xE000) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                            p += 6;
                            appendUtf8(out, cp);
                            break;
                        }
                    }
                    out.append(kReplacement);
                    break;
                }
                appendUtf8(out, cp);
                break;
            }
            default: break;  // unreachable: the scanner admits only the escapes above
        }
    }
}

// Skips the bytes of a string's body that need no look (neither a quote, a backslash nor a
// control character), 16 at a time while 16 are left; the rest is for the byte loop.
// `plain` is cleared when a skipped byte is not ASCII.
inline const char* skipStringRun(const char* p, const char* end, bool& plain) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Unsigned v <= 0x1F: the smaller of v and 0x1F is v itself.
        const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                           _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v));
        const auto stopBits = static_cast<unsigned>(_mm_movemask_epi8(stops));
        const auto highBits = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (stopBits == 0) {
            if (highBits != 0) plain = false;
            p += 16;
            continue;
        }
        const int at = __builtin_ctz(stopBits);
        if ((highBits & ((1U << at) - 1)) != 0) plain = false;
        return p + at;
    }
#else
    (void)end;
    (void)plain;
#endif
    return p;
}

// A JSON string as found in the frame: the bytes between the quotes.
struct StrSpan {
    const char* b;
    const char* e;
    bool plain;  // no escapes and only ASCII: the bytes are the decoded text
};

class Decoder {
public:
    explicit Decoder(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

    void ws() {
        const char* p = p_;
        while (p < end_ && isWs(*p)) ++p;
        p_ = p;
    }
    bool atEnd() const { return p_ >= end_; }
    char peek() const { return p_ < end_ ? *p_ : '\0'; }

    [[noreturn]] static void fail(std::string_view message) { throw Failure{message}; }

    void expect(char c) {
        ws();
        if (p_ >= end_ || *p_ != c) fail(kSyntax);
        ++p_;
    }

    // Scans a string starting at the opening quote. The scan runs on a local pointer: bytes
    // read through `char` could alias the member, which would reload it at every byte.
    StrSpan scanString() {
        const char* p = p_;
        const char* const end = end_;
        if (p >= end || *p != '"') fail(kSyntax);
        const char* b = ++p;
        bool plain = true;
        for (;;) {
            p = skipStringRun(p, end, plain);
            unsigned char c = 0;
            while (p < end && (c = static_cast<unsigned char>(*p)) >= 0x20 && c != '"' && c != '\\') {
                if (c >= 0x80) plain = false;
                ++p;
            }
            if (p >= end) fail(kSyntax);
            if (c == '"') break;
            if (c < 0x20) fail(kSyntax);
            // A backslash.
            plain = false;
            if (end - p < 2) fail(kSyntax);
            switch (p[1]) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                    p += 2;
                    continue;
                case 'u':
                    if (end - p < 6) fail(kSyntax);
                    for (int i = 2; i < 6; ++i)
                        if (hexVal(p[i]) < 0) fail(kSyntax);
                    p += 6;
                    continue;
                default: fail(kSyntax);
            }
        }
        p_ = p + 1;
        return {b, p, plain};
    }

    void readStringInto(std::string& out) {
        StrSpan s = scanString();
        if (s.plain) out.assign(s.b, s.e);
        else decodeStringBody(s.b, s.e, out);
    }

    // A member name: a view of the frame's bytes when it has nothing to decode.
    std::string_view readKey(std::string& scratch) {
        ws();
        StrSpan s = scanString();
        if (s.plain) {
            expect(':');
            return {s.b, static_cast<std::size_t>(s.e - s.b)};
        }
        decodeStringBody(s.b, s.e, scratch);
        expect(':');
        return scratch;
    }

    // Scans a number; returns its text.
    std::string_view scanNumber() {
        const char* const b = p_;
        const char* const end = end_;
        const char* p = b;
        if (p < end && *p == '-') ++p;
        if (p >= end) fail(kSyntax);
        if (*p == '0') {
            ++p;
        } else if (isDigit(*p)) {
            while (p < end && isDigit(*p)) ++p;
        } else {
            fail(kSyntax);
        }
        if (p < end && *p == '.') {
            ++p;
            if (p >= end || !isDigit(*p)) fail(kSyntax);
            while (p < end && isDigit(*p)) ++p;
        }
        if (p < end && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p < end && (*p == '+' || *p == '-')) ++p;
            if (p >= end || !isDigit(*p)) fail(kSyntax);
            while (p < end && isDigit(*p)) ++p;
        }
        p_ = p;
        return {b, static_cast<std::size_t>(p - b)};
    }

    void literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
            fail(kSyntax);
        p_ += word.size();
    }

    // At the start of a value (after white space): whether it is null, consuming it if so.
    bool takeNull() {
        if (peek() != 'n') return false;
        literal("null");
        return true;
    }

    // Skips one value of any kind, checking its grammar. `depth` counts the containers
    // already open around it.
    void skipValue(int depth) {
        ws();
        if (p_ >= end_) fail(kSyntax);
        const char c = *p_;
        if (c != '{' && c != '[') {
            skipScalar();
            return;
        }
        // Bit i of `objects` is set when open container i is an object, clear for an array.
        uint64_t objects[(kMaxDepth + 63) / 64];
        auto isObject = [&](int i) { return (objects[i / 64] >> (i % 64) & 1) != 0; };
        int level = 0;
        for (;;) {
            // Here a value starts.
            ws();
            if (p_ >= end_) fail(kSyntax);
            const char v = *p_;
            if (v == '{' || v == '[') {
                if (depth + level + 1 > kMaxDepth) fail(kDepth);
                const uint64_t bit = uint64_t{1} << (level % 64);
                if (v == '{') objects[level / 64] |= bit;
                else objects[level / 64] &= ~bit;
                ++level;
                ++p_;
                ws();
                if (peek() == (v == '{' ? '}' : ']')) {
                    ++p_;
                    --level;
                } else if (v == '{') {
                    scanString();
                    expect(':');
                    continue;
                } else {
                    continue;
                }
            } else {
                skipScalar();
            }
            // After a value: a separator, or closing brackets.
            for (;;) {
                if (level == 0) return;
                ws();
                if (p_ >= end_) fail(kSyntax);
                const bool object = isObject(level - 1);
                if (*p_ == ',') {
                    ++p_;
                    if (object) {
                        ws();
                        scanString();
                        expect(':');
                    }
                    break;
                }
                if (*p_ != (object ? '}' : ']')) fail(kSyntax);
                ++p_;
                --level;
            }
        }
    }

    void skipScalar() {
        switch (peek()) {
            case '"': scanString(); return;
            case 't': literal("true"); return;
            case 'f': literal("false"); return;
            case 'n': literal("null"); return;
            default: scanNumber(); return;
        }
    }

    // Strict fields: null leaves the value as it is; another kind of value is an error.
    void readString(std::string& out) {
        ws();
        if (takeNull()) return;
        if (peek() != '"') fail(kType);
        readStringInto(out);
    }

    void readInt(int64_t& out) {
        ws();
        if (takeNull()) return;
        const char c = peek();
        if (c != '-' && !isDigit(c)) fail(kType);
        std::string_view text = scanNumber();
        int64_t v = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || ptr != text.data() + text.size()) fail(kType);  // fraction, exponent, range
        out = v;
    }

    // Walks the members of an object whose '{' is next; fn(name) must consume each value.
    template <typename Fn>
    void members(Fn&& fn) {
        expect('{');
        ws();
        if (peek() == '}') {
            ++p_;
            return;
        }
        std::string scratch;
        for (;;) {
            std::string_view name = readKey(scratch);
            fn(name);
            ws();
            if (peek() == ',') {
                ++p_;
                continue;
            }
            if (peek() == '}') {
                ++p_;
                return;
            }
            fail(kSyntax);
        }
    }

    void readSender(Sender& s, int depth) {
        ws();
        if (takeNull()) return;
        if (peek() != '{') fail(kType);
        members([&](std::string_view name) {
            if (name == "user_id") readInt(s.user_id);
            else if (name == "role") readString(s.role);
            else if (name == "nickname") readString(s.nickname);
            else if (name == "card") readString(s.card);
            else skipValue(depth + 1);
        });
    }

    // The members of a segment's "data": a string is stored as its decoded text; any other
    // value (a number, a boolean, null, an object or an array) as its JSON text.
    void readData(SegmentData& data, int depth) {
        std::size_t used = 0;
        members([&](std::string_view name) {
            ws();
            std::string& slot = data.reuseSlot(used, name);
            if (peek() == '"') {
                readStringInto(slot);
                return;
            }
            const char* b = p_;
            skipValue(depth + 1);
            slot.assign(b, p_);
        });
        data.keep(used);
    }

    // `seg` may hold a segment of an earlier event: every member is set or cleared.
    void readSegment(Segment& seg, int depth) {
        seg.type.clear();
        bool dataSeen = false;
        members([&](std::string_view name) {
            if (name == "type") {
                readString(seg.type);
            } else if (name == "data") {
                ws();
                dataSeen = true;
                if (peek() == '{') {
                    readData(seg.data, depth + 1);
                } else {
                    skipValue(depth + 1);
                    seg.data.clear();
                }
            } else {
                skipValue(depth + 1);
            }
        });
        if (!dataSeen) seg.data.clear();
    }

    // The next segment of a message being decoded: an earlier event's, when there is one.
    static Segment& nextSegment(Message& msg, std::size_t& used) {
        if (used < msg.size()) return msg[used++];
        ++used;
        return msg.emplace_back();
    }

    // `depth` counts the containers around the message value.
    void readMessage(Message& msg, int depth) {
        ws();
        const char c = peek();
        if (c == 'n') {
            literal("null");
            msg.clear();
            return;
        }
        if (c == '"') {
            // The string form: text with CQ codes.
            std::string text;
            readStringInto(text);
            parseCqMessage(text, msg);
            return;
        }
        if (c != '[') {
            skipValue(depth);  // a syntax error in it counts before the kind
            fail(kBadMessageField);
        }
        ++p_;
        ws();
        if (peek() == ']') {
            ++p_;
            msg.clear();
            return;
        }
        try {
            readSegments(msg, depth);
        } catch (const Failure& f) {
            // A segment of the wrong shape makes the whole field unreadable.
            if (f.message == kType) fail(kBadMessageField);
            throw;
        }
    }

    void readSegments(Message& msg, int depth) {
        std::size_t used = 0;
        for (;;) {
            ws();
            if (peek() == '{') {
                readSegment(nextSegment(msg, used), depth + 1);
            } else if (takeNull()) {
                Segment& seg = nextSegment(msg, used);
                seg.type.clear();
                seg.data.clear();
            } else {
                skipValue(depth + 1);
                fail(kBadMessageField);
            }
            ws();
            if (peek() == ',') {
                ++p_;
                continue;
            }
            if (peek() == ']') {
                ++p_;
                msg.resize(used);
                return;
            }
            fail(kSyntax);
        }
    }

    // `ev` holds zero values, except for the segments of an earlier message, which a
    // message field overwrites and which go when there is none.
    void readEvent(Event& ev) {
        constexpr int depth = 1;
        bool messageSeen = false;
        members([&](std::string_view name) {
            switch (name.size()) {
                case 4:
                    if (name == "flag") return readString(ev.flag);
                    break;
                case 6:
                    if (name == "sender") return readSender(ev.sender, depth);
                    break;
                case 7:
                    if (name == "message") {
                        messageSeen = true;
                        return readMessage(ev.message, depth);
                    }
                    if (name == "user_id") return readInt(ev.user_id);
                    if (name == "self_id") return readInt(ev.self_id);
                    if (name == "comment") return readString(ev.comment);
                    break;
                case 8:
                    if (name == "group_id") return readInt(ev.group_id);
                    if (name == "sub_type") return readString(ev.sub_type);
                    break;
                case 9:
                    if (name == "post_type") return readString(ev.post_type);
                    break;
                case 10:
                    if (name == "message_id") return readInt(ev.message_id);
                    break;
                case 11:
                    if (name == "raw_message") return readString(ev.raw_message);
                    if (name == "notice_type") return readString(ev.notice_type);
                    if (name == "operator_id") return readInt(ev.operator_id);
                    break;
                case 12:
                    if (name == "message_type") return readString(ev.message_type);
                    if (name == "request_type") return readString(ev.request_type);
                    break;
                default: break;
            }
            skipValue(depth);
        });
        if (!messageSeen) ev.message.clear();
    }

    // Nothing but white space may follow the top-level value.
    void finish() {
        ws();
        if (!atEnd()) fail(kSyntax);
    }

private:
    const char* p_;
    const char* end_;
};

// Back to the zero values, keeping the room of the strings and of the message's segments.
void resetKeepingRoom(Event& ev) {
    ev.post_type.clear();
    ev.message_type.clear();
    ev.self_id = ev.group_id = ev.user_id = ev.message_id = ev.operator_id = 0;
    ev.raw_message.clear();
    ev.sender.user_id = 0;
    ev.sender.role.clear();
    ev.sender.nickname.clear();
    ev.sender.card.clear();
    ev.notice_type.clear();
    ev.sub_type.clear();
    ev.request_type.clear();
    ev.flag.clear();
    ev.comment.clear();
    // The segments stay: the next message overwrites them in place (see readEvent).
}

}  // namespace

Result<> decodeEvent(std::string_view frame, Event& ev) {
    resetKeepingRoom(ev);
    Decoder d(frame);
    try {
        d.ws();
        if (d.peek() == '{') {
            d.readEvent(ev);
        } else {
            ev.message.clear();
            if (!d.takeNull()) {
                d.skipValue(0);
                Decoder::fail(kType);
            }
        }
        d.finish();
    } catch (const Failure& f) {
        return std::unexpected(Error(std::string(f.message)));
    }
    return {};
}

Result<Event> decodeEvent(std::string_view frame) {
    Event ev;
    if (auto r = decodeEvent(frame, ev); !r) return std::unexpected(r.error());
    return ev;
}

Result<Message> decodeMessage(std::string_view json) {
    Decoder d(json);
    Message msg;
    try {
        d.readMessage(msg, 0);
        d.finish();
    } catch (const Failure& f) {
        return std::unexpected(Error(std::string(f.message)));
    }
    return msg;
}

// ---------------------------------------------------------------------------------------
// Outgoing segments

Json segmentsToJson(const Message& message) {
    Json out = Json::array();
    for (const auto& seg : message) {
        Json data = Json::object();
        for (const auto& [name, value] : seg.data) data[name] = value;
        out.push_back(Json{{"type", seg.type}, {"data", std::move(data)}});
    }
    return out;
}

Segment textSeg(std::string text) { return Segment{"text", SegmentData{{"text", std::move(text)}}}; }
Segment atSeg(int64_t qq) { return Segment{"at", SegmentData{{"qq", std::to_string(qq)}}}; }
Segment atSeg(std::string_view qq) { return Segment{"at", SegmentData{{"qq", std::string(qq)}}}; }
Segment replySeg(int64_t messageId) { return Segment{"reply", SegmentData{{"id", std::to_string(messageId)}}}; }
Segment imageSeg(std::string file) { return Segment{"image", SegmentData{{"file", std::move(file)}}}; }

}  // namespace orvinex::onebot
