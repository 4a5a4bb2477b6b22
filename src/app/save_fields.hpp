#pragma once
// The fields a save names, read over the values stored: a missing field (or null) keeps
// its value, a field of the wrong type refuses the whole save with its name
// ("参数错误：web_port 应为数字"), so nothing is written.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace orvinex::app {

class SaveFields {
public:
    // `body` must be a JSON object.
    explicit SaveFields(const Json& body) : body_(body) {}

    SaveFields& text(std::string_view key, std::string& out);
    // A port as a number or as its decimal text (empty: none) → its text.
    SaveFields& port(std::string_view key, std::string& out);
    SaveFields& integer(std::string_view key, int64_t& out);
    SaveFields& boolean(std::string_view key, bool& out);
    // QQ numbers as text ("1、2") or as a list of numbers → the text.
    SaveFields& numbers(std::string_view key, std::string& out);
    // Whether the body names the key (with a value other than null).
    bool has(std::string_view key) const;

    // The first refusal, or none.
    Result<> result() const { return refusal_; }

private:
    // The key's value when it is given and no field was refused yet.
    const Json* given(std::string_view key) const;
    void refuse(std::string_view key, std::string_view want);

    const Json& body_;
    Result<> refusal_;
};

}  // namespace orvinex::app
