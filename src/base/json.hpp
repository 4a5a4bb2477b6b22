#pragma once
// JSON helpers: two-space indented output that keeps UTF-8 as it is.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace orvinex {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Two-space indented text; invalid UTF-8 in strings is replaced, never thrown on.
std::string dumpIndented(const Json& j);
std::string dumpIndented(const OrderedJson& j);
// Compact text, same UTF-8 handling.
std::string dumpCompact(const Json& j);
std::string dumpCompact(const OrderedJson& j);

// Objects and arrays nested deeper than this are refused before anything of them is built:
// every text we read (request bodies, answers, files) stays far below it.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parses a text; the error carries the parser's message, or names the depth limit.
Result<Json> parseJson(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);
Result<OrderedJson> parseOrderedJson(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

// Parses a frame of a peer that may write broken text (a lone surrogate escape, bytes that
// are not UTF-8): what the parser refuses for that is read with U+FFFD in its place.
Result<Json> parsePeerJson(std::string_view text);
// The text with every lone surrogate escape inside a string written as \uFFFD and every
// byte that does not start well-formed UTF-8 as U+FFFD; everything else as it stands.
std::string repairJsonText(std::string_view text);

}  // namespace orvinex
