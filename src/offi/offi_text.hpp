#pragma once
// Texts of the official-bot relay: the normal form both sides of a group message are
// compared in, the split of outgoing segments into text and pictures, mentions as the
// platform's mention tags, and the Markdown layout of relayed replies.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "onebot/event.hpp"

namespace orvinex::offi {

using onebot::Message;

// Platform mention tags removed, then every white-space character removed.
std::string offiNormText(std::string_view text);
// A OneBot raw message without its CQ codes.
std::string stripCQ(std::string_view raw);
// What a OneBot group message says, in the normal form: its text segments (the CQ codes of
// the raw message are the other segments), or the raw message less its CQ codes.
std::string onebotNormText(const Message& segments, std::string_view raw);

// Text typed by people made harmless before it goes out: a "<" that would open a platform
// tag ("<qqbot-…", "<@…") becomes a full-width "＜", so no member text turns into a mention
// of everyone or of someone else.
std::string defuseTags(std::string_view text);

// The platform's mention of a member.
std::string mentionTag(std::string_view openID);
// Each "at" of a non-zero number becomes text: the mention tag when the member's OpenID is
// known (lookup answers "" when not), else "@" and the number. Other segments stay.
Message offiResolveAts(const Message& segments, const std::function<std::string(int64_t qq)>& lookup);

struct SplitMessage {
    std::string text;
    std::vector<std::string> pictures;
};
// Text (text segments, "@" + qq for mentions) trimmed, and the pictures (file, else url).
SplitMessage offiParseSegs(const Message& segments);

struct ImgWH {
    int64_t width = 0;
    int64_t height = 0;
    bool valid = false;
};
// "600*100", "600x100", "600×100": width 100..2000, height 50..1500.
ImgWH offiImgWH(std::string_view size);

// The Markdown of an "md" reply: optional top image, the title with the bot's name, a rule,
// and every line of the text quoted.
std::string offiMDRender(std::string_view text, std::string_view topImg, std::string_view size,
                         std::string_view botName);

// The first n characters of a text, "…" added when it was longer.
std::string cutText(std::string_view text, std::size_t n);

}  // namespace orvinex::offi
