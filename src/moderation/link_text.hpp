#pragma once
// What counts as a link in a message's text: an address with a scheme or "www.", or a
// domain name under one of the common endings (Chinese labels too), with its path.

#include <string_view>

namespace orvinex::moderation {

// Whether the text holds a link.
bool hasLink(std::string_view text);

}  // namespace orvinex::moderation
