#pragma once
// Strict reading of record fields from a JSON object: a missing key or null keeps the
// current value, a value of the wrong type is an error naming the key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace orvinex {

Result<> readField(const Json& obj, std::string_view key, std::string& out);
Result<> readField(const Json& obj, std::string_view key, bool& out);
Result<> readField(const Json& obj, std::string_view key, int64_t& out);
Result<> readField(const Json& obj, std::string_view key, int& out);
// null empties the list.
Result<> readField(const Json& obj, std::string_view key, std::vector<int64_t>& out);
Result<> readField(const Json& obj, std::string_view key, std::vector<std::string>& out);
// null makes the list absent.
Result<> readField(const Json& obj, std::string_view key, std::optional<std::vector<int64_t>>& out);
Result<> readField(const Json& obj, std::string_view key, std::optional<std::vector<std::string>>& out);

// The string value of a key; empty when the key is missing or not a string (front-end records
// and peer answers, where a wrong type just means "not given").
std::string textField(const Json& obj, std::string_view key);

// An integer JSON value that fits a signed 64-bit integer.
std::optional<int64_t> jsonInt64(const Json& v);

// What a number with a fraction reads as in lenientInt64: no number, or cut toward zero.
enum class Fraction { Refuse, Truncate };
// A whole number as peers write it: a JSON integer within 64 bits, a floating number that is
// whole (or, with Truncate, cut toward zero) and within 64 bits, or its decimal text
// (trimmed). nullopt for anything else.
std::optional<int64_t> lenientInt64(const Json& v, Fraction fraction = Fraction::Refuse);

// Reads several fields; the first error wins.
#define ORVINEX_READ(obj, rec, field)                                   \
    do {                                                                \
        if (auto r_ = ::orvinex::readField((obj), #field, (rec).field); !r_) \
            return std::unexpected(r_.error());                         \
    } while (0)

}  // namespace orvinex
