#pragma once
// What shared cards and forwarded bundles hold, read for the checks: the visible texts of a
// JSON or XML card (prompt, title, description), and the texts, cards and pictures of the
// messages of a forwarded bundle (get_forward_msg), one level deep and bounded.

#include <cstddef>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "onebot/event.hpp"

namespace orvinex::moderation {

// A message's segments as an answer gives them (get_msg's data, a bundle's message): under
// "message" or "content", as an array of segments or as CQ-coded text.
onebot::Message messageSegments(const Json& node);

// The texts a card shows (prompt, titles, descriptions), one a line; "" for other segments.
std::string cardVisibleText(const onebot::Segment& seg);

struct BundleContent {
    std::string text;                 // the texts and cards' texts of every message, a line each
    std::vector<std::string> images;  // the pictures' references, in order
    std::size_t messages = 0;         // messages read
    bool cut = false;                 // more than the bounds: the rest was not read
};

inline constexpr std::size_t kBundleMessages = 100;
inline constexpr std::size_t kBundleText = 20000;  // bytes
inline constexpr std::size_t kBundleImages = 10;

// The content of get_forward_msg's answer ({"messages": [...]}, or the list itself; each
// message's segments under "message" or "content", as an array or CQ-coded text). Bundles
// inside the bundle are not opened.
BundleContent bundleContent(const Json& answer, std::size_t maxMessages = kBundleMessages,
                            std::size_t maxText = kBundleText, std::size_t maxImages = kBundleImages);

}  // namespace orvinex::moderation
