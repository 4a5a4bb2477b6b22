#pragma once
// OneBot v11 event records and their decoding. A frame becomes a typed `Event` here, in
// one place; handlers never see raw JSON. Segment data values are kept as text.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace orvinex::onebot {

// The "data" object of a segment: member name → value as text, in the order received.
// Names are unique (a repeated name keeps its first place and takes the later value).
class SegmentData {
public:
    using Entry = std::pair<std::string, std::string>;

    SegmentData() = default;
    SegmentData(std::initializer_list<Entry> entries);

    // The value of a member, or an empty text when there is none.
    const std::string& get(std::string_view name) const;
    // The value of a member, or nullptr when there is none.
    const std::string* find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    // Sets a member, replacing the value of an existing one.
    void set(std::string name, std::string value);
    // Decoding into a record that is used again: the value of a member among the first
    // `used` entries, or of the next one (keeping the room of the entry it takes over),
    // counting it into `used`. `keep(used)` then drops the entries past them.
    std::string& reuseSlot(std::size_t& used, std::string_view name);
    void keep(std::size_t used) { entries_.resize(std::min(used, entries_.size())); }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

    bool operator==(const SegmentData&) const = default;

private:
    std::vector<Entry> entries_;
};

struct Segment {
    std::string type;
    SegmentData data;

    bool operator==(const Segment&) const = default;
};

using Message = std::vector<Segment>;

struct Sender {
    int64_t user_id = 0;
    std::string role;  // "owner", "admin" or "member", as the implementation reports it
    std::string nickname;
    std::string card;  // the group name card

    bool operator==(const Sender&) const = default;
};

// One OneBot v11 event; keys absent from the frame stay at their zero values.
struct Event {
    std::string post_type;     // "message", "notice" or "request"
    std::string message_type;  // "group" for group messages
    int64_t self_id = 0;
    int64_t group_id = 0;
    int64_t user_id = 0;  // sender, subject of a notice, or requester
    int64_t message_id = 0;
    Message message;
    std::string raw_message;
    Sender sender;
    std::string notice_type;
    std::string sub_type;
    int64_t operator_id = 0;
    int64_t duration = 0;  // group_ban: seconds (-1: the whole group muted)
    std::string card_new;  // group_card: the card after the change …
    std::string card_old;  // … and before it
    std::string request_type;
    std::string flag;
    std::string comment;

    bool operator==(const Event&) const = default;
};

// The error text of a "message" field that is neither an array of segments nor a string.
inline constexpr std::string_view kBadMessageField = "无法解析消息字段";

// Decodes one event frame. Fields are read strictly by type (null counts as absent);
// unknown keys are ignored; "message" may be an array of segments or a string with CQ
// codes (see decodeMessage). Every string is decoded: escapes resolved, a lone surrogate
// and invalid UTF-8 replaced by U+FFFD.
Result<Event> decodeEvent(std::string_view frame);
// The same into an event that is used again: its strings and lists keep their room, so a
// stream of events is decoded without allocating. On failure the event holds no meaning.
Result<> decodeEvent(std::string_view frame, Event& into);

// Decodes a message value on its own: an array of segments, a string of text and CQ codes
// (the segments the array form gives), or null (no segments). In a segment, a data value
// that is a JSON string is its decoded text; numbers, booleans and null are their JSON
// text, objects and arrays their raw JSON text.
Result<Message> decodeMessage(std::string_view json);

// Outgoing segments: [{"type": .., "data": {name: text, ..}}, ..] with text values only.
Json segmentsToJson(const Message& message);

Segment textSeg(std::string text);
Segment atSeg(int64_t qq);
Segment atSeg(std::string_view qq);  // e.g. "all"
Segment replySeg(int64_t messageId);
Segment imageSeg(std::string file);

}  // namespace orvinex::onebot
