#include "onebot/event_lane.hpp"

#include <string.h>

#include <algorithm>
#include <charconv>

namespace orvinex::onebot {

namespace {

// What follows the first "key": of the frame (white space after the colon skipped); empty
// when the key is not there. glibc's memmem skips ahead by pairs of bytes.
std::string_view valueOf(std::string_view frame, std::string_view quotedKey) {
    const char* end = frame.data() + frame.size();
    const char* at = static_cast<const char*>(::memmem(frame.data(), frame.size(), quotedKey.data(), quotedKey.size()));
    while (at != nullptr) {
        const char* p = at + quotedKey.size();
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
        if (p < end && *p == ':') {
            ++p;
            while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
            return {p, static_cast<std::size_t>(end - p)};
        }
        // The key's text as a value ("…":"role"): look on.
        const auto from = static_cast<std::size_t>(p - frame.data());
        at = static_cast<const char*>(::memmem(p, frame.size() - from, quotedKey.data(), quotedKey.size()));
    }
    return {};
}

bool stringIs(std::string_view value, std::string_view quoted) { return value.starts_with(quoted); }

}  // namespace

Lane eventLane(std::string_view frame, std::span<const int64_t> masters) {
    // Only a message has a sender; its fields hold no object, so the first closing brace ends it.
    std::string_view sender = valueOf(frame, "\"sender\"");
    if (!sender.starts_with('{')) return Lane::Backlog;
    sender = sender.substr(0, sender.find('}'));
    const std::string_view role = valueOf(sender, "\"role\"");
    if (stringIs(role, "\"owner\"") || stringIs(role, "\"admin\"")) return Lane::First;
    if (masters.empty()) return Lane::Backlog;
    const std::string_view user = valueOf(sender, "\"user_id\"");
    int64_t id = 0;
    // A peer may write the number as a string.
    const std::size_t skip = user.starts_with('"') ? 1 : 0;
    const auto [end, ec] = std::from_chars(user.data() + skip, user.data() + user.size(), id);
    if (ec != std::errc() || end == user.data() + skip) return Lane::Backlog;
    return std::find(masters.begin(), masters.end(), id) != masters.end() ? Lane::First : Lane::Backlog;
}

}  // namespace orvinex::onebot
