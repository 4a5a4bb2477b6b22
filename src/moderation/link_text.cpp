#include "moderation/link_text.hpp"

#include <re2/re2.h>

namespace orvinex::moderation {

namespace {
const RE2& linkPattern() {
    static const RE2 pattern(
        R"((?i)(?:https?://|www\.)\S+|[\p{Han}a-z0-9-]+(?:\.[\p{Han}a-z0-9-]+)*\.(?:com|cn|net|org|cc|top|xyz|vip|shop|site|online|tech|club|fun|icu|me|tv|io|ai|app|info|biz|pro|link|click|space|store|live|ltd|group|pub|art|one|video|red|pw|asia|hk|tw|kr|jp|us|uk|de|ru|moe|so|in|co|win|wang|xin|game|fans|city|cool|run|today|photo|pics|wiki|gov|edu)(?:/[^\s，。、！？!？【】\[\]「」]*)?)");
    return pattern;
}
}  // namespace

bool hasLink(std::string_view text) { return RE2::PartialMatch(text, linkPattern()); }

}  // namespace orvinex::moderation
