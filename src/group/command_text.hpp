#pragma once
// The text of a message as commands read it: the segments joined, the persona rule, the
// members named in arguments, and the log form of a message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "onebot/event.hpp"

namespace orvinex::group {

using onebot::Message;

// The segments' command text: text segments as they are, at-segments as "@" + qq.
std::string commandText(const Message& segments);
// The log form of a message.
std::string describeMessage(const Message& segments);
// "@" followed by a positive number.
std::optional<int64_t> parseAt(std::string_view text);
// "@" + number, or a bare positive number.
std::optional<int64_t> parseTarget(std::string_view text);
// The persona rule: the configured bot name stands for the built-in word; the built-in word
// itself is then no longer accepted (the result is a single NUL character). The result is
// the text itself when nothing changes, else written into `buf`.
std::string_view applyPersona(std::string_view text, std::string_view botName, std::string& buf);

}  // namespace orvinex::group
