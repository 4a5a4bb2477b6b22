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

// Reads several fields; the first error wins.
#define ORVINEX_READ(obj, rec, field)                                   \
    do {                                                                \
        if (auto r_ = ::orvinex::readField((obj), #field, (rec).field); !r_) \
            return std::unexpected(r_.error());                         \
    } while (0)

}  // namespace orvinex
