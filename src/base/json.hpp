#pragma once
// JSON helpers: two-space indented output that keeps UTF-8 as it is.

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

// Parses a text; the error carries the parser's message.
Result<Json> parseJson(std::string_view text);
Result<OrderedJson> parseOrderedJson(std::string_view text);

}  // namespace orvinex
