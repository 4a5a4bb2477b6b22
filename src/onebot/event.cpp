#include "onebot/event.hpp"

#include "base/json.hpp"
#include "base/strings.hpp"
#include "onebot/cq_code.hpp"

#include <simdjson.h>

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
// Decoding, on simdjson's On-Demand API. The library checks the grammar and UTF-8 and
// decodes the strings; this walk reads the known keys into place and looks at every other
// value too, so that a frame is either JSON throughout or refused. The walk itself goes only
// as deep as an event's fixed shape: any other container is checked by a parser that keeps
// its own stack, so deep nesting cannot exhaust the thread's.

namespace {

namespace sj = simdjson::ondemand;

// Values nested deeper than this are refused (the usual limit of JSON decoders).
constexpr int kMaxDepth = 10000;

struct Failure {
    std::string_view message;
};

constexpr std::string_view kSyntax = "事件不是有效的 JSON";
constexpr std::string_view kType = "事件字段类型不符";
constexpr std::string_view kDepth = "事件嵌套过深";

[[noreturn]] void fail(std::string_view message) { throw Failure{message}; }

// The value of a library result, or a failure of the given kind.
template <typename T>
T take(simdjson::simdjson_result<T>&& r, std::string_view kind = kSyntax) {
    T value;
    if (std::move(r).get(value) != simdjson::SUCCESS) fail(kind);
    return value;
}

inline bool isWs(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Whether nothing but white space follows what was read of the document.
bool atEnd(sj::document& doc) {
    const char* at = nullptr;
    return doc.current_location().get(at) == simdjson::OUT_OF_BOUNDS;
}

std::string_view trimmedToken(std::string_view t) {
    while (!t.empty() && isWs(t.back())) t.remove_suffix(1);
    return t;
}

// Counts the containers of a value as the JSON library's event parser walks it, refusing
// those nested too deep; everything else it is told is accepted as it stands.
class NestingCheck final : public nlohmann::json_sax<Json> {
public:
    explicit NestingCheck(int depth) : depth_(depth) {}
    bool tooDeep() const { return tooDeep_; }

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool key(string_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool open() {
        if (++depth_ > kMaxDepth) tooDeep_ = true;
        return !tooDeep_;
    }
    bool close() {
        --depth_;
        return true;
    }

    int depth_;
    bool tooDeep_ = false;
};

// Checks the raw text of an object or array throughout, `depth` containers deep, without
// recursion: simdjson hands a container's text over without looking inside, and the JSON
// library's event parser walks it with a stack of its own.
void checkContainer(std::string_view raw, int depth) {
    NestingCheck nesting(depth);
    if (!Json::sax_parse(raw, &nesting)) fail(nesting.tooDeep() ? kDepth : kSyntax);
}

// One frame's walk. `depth` counts the containers open around the value (or the members)
// a function reads.
class Walk {
public:
    // Looks at a value of any kind and checks it throughout.
    void check(sj::value v, int depth) {
        switch (take(v.type())) {
            case sj::json_type::object: checkContainer(take(take(v.get_object()).raw_json()), depth); return;
            case sj::json_type::array: checkContainer(take(take(v.get_array()).raw_json()), depth); return;
            case sj::json_type::string: take(v.get_string()); return;
            case sj::json_type::number: take(v.get_number()); return;
            case sj::json_type::boolean: take(v.get_bool()); return;
            case sj::json_type::null:
                if (!take(v.is_null())) fail(kSyntax);
                return;
        }
        fail(kSyntax);
    }

    // Strict fields: null leaves the value as it is; another kind of value is an error.
    void readString(sj::value v, std::string& out) {
        const sj::json_type t = take(v.type());
        if (t == sj::json_type::null) return check(v, 0);
        if (t != sj::json_type::string) fail(kType);
        out.assign(take(v.get_string()));
    }

    void readInt(sj::value v, int64_t& out) {
        const sj::json_type t = take(v.type());
        if (t == sj::json_type::null) return check(v, 0);
        if (t != sj::json_type::number) fail(kType);
        // A fraction, an exponent or a number out of range is not an integer field.
        out = take(v.get_int64(), kType);
    }

    void readSender(sj::value v, Sender& s, int depth) {
        const sj::json_type t = take(v.type());
        if (t == sj::json_type::null) return check(v, depth);
        if (t != sj::json_type::object) fail(kType);
        for (auto field : take(v.get_object())) {
            sj::field f = take(std::move(field));
            const std::string_view name = take(f.unescaped_key());
            if (name == "user_id") readInt(f.value(), s.user_id);
            else if (name == "role") readString(f.value(), s.role);
            else if (name == "nickname") readString(f.value(), s.nickname);
            else if (name == "card") readString(f.value(), s.card);
            else check(f.value(), depth + 1);
        }
    }

    // The members of a segment's "data": a string is stored as its decoded text; any other
    // value (a number, a boolean, null, an object or an array) as its JSON text.
    void readData(sj::object data, SegmentData& out, int depth) {
        std::size_t used = 0;
        for (auto field : data) {
            sj::field f = take(std::move(field));
            std::string& slot = out.reuseSlot(used, take(f.unescaped_key()));
            sj::value v = f.value();
            switch (take(v.type())) {
                case sj::json_type::string: slot.assign(take(v.get_string())); break;
                case sj::json_type::object: slot.assign(nestedText(take(take(v.get_object()).raw_json()), depth)); break;
                case sj::json_type::array: slot.assign(nestedText(take(take(v.get_array()).raw_json()), depth)); break;
                default:
                    slot.assign(trimmedToken(v.raw_json_token()));
                    check(v, depth);
                    break;
            }
        }
        out.keep(used);
    }

    // `seg` may hold a segment of an earlier event: every member is set or cleared.
    void readSegment(sj::object obj, Segment& seg, int depth) {
        seg.type.clear();
        bool dataSeen = false;
        for (auto field : obj) {
            sj::field f = take(std::move(field));
            const std::string_view name = take(f.unescaped_key());
            if (name == "type") {
                readString(f.value(), seg.type);
            } else if (name == "data") {
                dataSeen = true;
                sj::value v = f.value();
                if (take(v.type()) == sj::json_type::object) {
                    readData(take(v.get_object()), seg.data, depth + 1);
                } else {
                    check(v, depth);
                    seg.data.clear();
                }
            } else {
                check(f.value(), depth);
            }
        }
        if (!dataSeen) seg.data.clear();
    }

    // The next segment of a message being decoded: an earlier event's, when there is one.
    static Segment& nextSegment(Message& msg, std::size_t& used) {
        if (used < msg.size()) return msg[used++];
        ++used;
        return msg.emplace_back();
    }

    // `depth` counts the containers around the message value.
    void readMessage(sj::value v, Message& msg, int depth) {
        switch (take(v.type())) {
            case sj::json_type::null:
                check(v, depth);
                msg.clear();
                return;
            case sj::json_type::string:
                // The string form: text with CQ codes.
                parseCqMessage(take(v.get_string()), msg);
                return;
            case sj::json_type::array: break;
            default:
                check(v, depth);  // a syntax error in it counts before the kind
                fail(kBadMessageField);
        }
        if (depth + 1 > kMaxDepth) fail(kDepth);
        try {
            std::size_t used = 0;
            for (auto element : take(v.get_array())) {
                sj::value item = take(std::move(element));
                switch (take(item.type())) {
                    case sj::json_type::object:
                        readSegment(take(item.get_object()), nextSegment(msg, used), depth + 2);
                        break;
                    case sj::json_type::null: {
                        check(item, depth + 1);
                        Segment& seg = nextSegment(msg, used);
                        seg.type.clear();
                        seg.data.clear();
                        break;
                    }
                    default:
                        check(item, depth + 1);
                        fail(kBadMessageField);
                }
            }
            msg.resize(used);
        } catch (const Failure& f) {
            // A segment of the wrong shape makes the whole field unreadable.
            if (f.message == kType) fail(kBadMessageField);
            throw;
        }
    }

    // `ev` holds zero values, except for the segments of an earlier message, which a
    // message field overwrites and which go when there is none.
    void readEvent(sj::object obj, Event& ev) {
        constexpr int depth = 1;
        bool messageSeen = false;
        for (auto field : obj) {
            sj::field f = take(std::move(field));
            const std::string_view name = take(f.unescaped_key());
            sj::value v = f.value();
            if (name == "message") {
                messageSeen = true;
                readMessage(v, ev.message, depth);
            } else if (std::string* text = stringField(ev, name)) {
                readString(v, *text);
            } else if (int64_t* number = intField(ev, name)) {
                readInt(v, *number);
            } else if (name == "sender") {
                readSender(v, ev.sender, depth);
            } else {
                check(v, depth);
            }
        }
        if (!messageSeen) ev.message.clear();
    }

private:
    static std::string* stringField(Event& ev, std::string_view name) {
        if (name == "post_type") return &ev.post_type;
        if (name == "message_type") return &ev.message_type;
        if (name == "raw_message") return &ev.raw_message;
        if (name == "notice_type") return &ev.notice_type;
        if (name == "sub_type") return &ev.sub_type;
        if (name == "request_type") return &ev.request_type;
        if (name == "flag") return &ev.flag;
        if (name == "comment") return &ev.comment;
        if (name == "card_new") return &ev.card_new;
        if (name == "card_old") return &ev.card_old;
        return nullptr;
    }
    static int64_t* intField(Event& ev, std::string_view name) {
        if (name == "self_id") return &ev.self_id;
        if (name == "group_id") return &ev.group_id;
        if (name == "user_id") return &ev.user_id;
        if (name == "message_id") return &ev.message_id;
        if (name == "operator_id") return &ev.operator_id;
        if (name == "duration") return &ev.duration;
        return nullptr;
    }

    // The raw text of a container inside segment data, checked throughout.
    static std::string_view nestedText(std::string_view raw, int depth) {
        checkContainer(raw, depth);
        return trimmedToken(raw);
    }
};

// Back to the zero values, keeping the room of the strings and of the message's segments.
void resetKeepingRoom(Event& ev) {
    ev.post_type.clear();
    ev.message_type.clear();
    ev.self_id = ev.group_id = ev.user_id = ev.message_id = ev.operator_id = ev.duration = 0;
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
    ev.card_new.clear();
    ev.card_old.clear();
    // The segments stay: the next message overwrites them in place (see readEvent).
}

// A parser and its padded copy of the frame for each thread that decodes (the event worker,
// tests): the library's buffers grow to the frame at hand and are used again; after a frame
// of over a megabyte they are given back.
struct Decoder {
    static constexpr std::size_t kMaxFrameBytes = std::size_t{1} << 30;
    static constexpr std::size_t kKeptBytes = std::size_t{1} << 20;

    sj::parser parser{kMaxFrameBytes};
    std::string padded;

    Decoder() { prepare(); }

    template <typename Body>
    Result<> run(std::string_view text, Body&& body) {
        Result<> r = attempt(text, body);
        // A lone surrogate escape or bytes that are not UTF-8: read with U+FFFD instead.
        if (!r && brokenText_) r = attempt(repairJsonText(text), body);
        if (text.size() > kKeptBytes) {
            parser = sj::parser{kMaxFrameBytes};
            std::string().swap(padded);
            prepare();
        }
        return r;
    }

private:
    template <typename Body>
    Result<> attempt(std::string_view text, Body& body) {
        brokenText_ = false;
        padded.assign(text);
        padded.append(simdjson::SIMDJSON_PADDING, ' ');
        try {
            sj::document doc;
            if (const auto err = parser.iterate(padded.data(), text.size(), padded.size()).get(doc); err) {
                brokenText_ = err == simdjson::UTF8_ERROR;
                fail(kSyntax);
            }
            body(doc);
            if (!atEnd(doc)) fail(kSyntax);
        } catch (const Failure& f) {
            // The library reports a bad escape where the fault is a lone surrogate.
            if (!brokenText_) brokenText_ = hasSurrogateEscape(text);
            return std::unexpected(Error(std::string(f.message)));
        }
        return {};
    }

    static bool hasSurrogateEscape(std::string_view text) {
        for (std::size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 2)) {
            if (at + 3 < text.size() && (text[at + 2] == 'd' || text[at + 2] == 'D')) {
                const char c = text[at + 3];
                if ((c >= '8' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return true;
            }
        }
        return false;
    }

    // The library's own limit of nesting is set above ours, which the walk enforces.
    void prepare() { (void)parser.allocate(4096, kMaxDepth + 2); }

    bool brokenText_ = false;
};

// Checks a whole document whose root is of kind `t`. The library reads a scalar at the
// root through the document itself, a container as a value.
void checkRoot(sj::document& doc, sj::json_type t, Walk& walk) {
    switch (t) {
        case sj::json_type::object:
        case sj::json_type::array: walk.check(take(doc.get_value()), 0); return;
        case sj::json_type::string: take(doc.get_string()); return;
        case sj::json_type::number: take(doc.get_number()); return;
        case sj::json_type::boolean: take(doc.get_bool()); return;
        case sj::json_type::null:
            if (!take(doc.is_null())) fail(kSyntax);
            return;
    }
}

Decoder& threadDecoder() {
    thread_local Decoder decoder;
    return decoder;
}

}  // namespace

Result<> decodeEvent(std::string_view frame, Event& ev) {
    resetKeepingRoom(ev);
    Decoder& d = threadDecoder();
    return d.run(frame, [&](sj::document& doc) {
        Walk walk;
        const sj::json_type t = take(doc.type());
        if (t == sj::json_type::object) return walk.readEvent(take(doc.get_object()), ev);
        ev.message.clear();
        checkRoot(doc, t, walk);
        if (t != sj::json_type::null) fail(kType);
    });
}

Result<Event> decodeEvent(std::string_view frame) {
    Event ev;
    if (auto r = decodeEvent(frame, ev); !r) return std::unexpected(r.error());
    return ev;
}

Result<Message> decodeMessage(std::string_view json) {
    Message msg;
    Decoder& d = threadDecoder();
    auto r = d.run(json, [&](sj::document& doc) {
        Walk walk;
        switch (const sj::json_type t = take(doc.type())) {
            case sj::json_type::array: return walk.readMessage(take(doc.get_value()), msg, 0);
            case sj::json_type::string: return parseCqMessage(take(doc.get_string()), msg);
            case sj::json_type::null: return checkRoot(doc, t, walk);
            default:
                checkRoot(doc, t, walk);
                fail(kBadMessageField);
        }
    });
    if (!r) return std::unexpected(r.error());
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
