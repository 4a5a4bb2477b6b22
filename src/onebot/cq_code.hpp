#pragma once
// The string form of a OneBot message: plain text with CQ codes ("[CQ:at,qq=123] 你好"),
// as go-cqhttp sends by default and NapCat with `messagePostFormat: "string"`.

#include <string>
#include <string_view>

#include "onebot/event.hpp"

namespace orvinex::onebot {

// Splits a string message into the segments the array form of the same message gives:
// text between codes becomes "text" segments (with &amp; &#91; &#93; decoded), each
// well-formed code `[CQ:type,key=value,…]` a segment of that type (with &amp; &#91; &#93;
// &#44; decoded in its values). A code that is not well formed stays text, as typed.
// `out` may hold an earlier message: it is overwritten.
void parseCqMessage(std::string_view text, Message& out);

// Appends `s` to `out` with the escapes of CQ text (&amp; &#91; &#93;) resolved or, with
// `inValue`, those of a code's value (also &#44;).
void cqUnescapeInto(std::string& out, std::string_view s, bool inValue);

}  // namespace orvinex::onebot
