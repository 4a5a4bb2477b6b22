#include "base/json.hpp"

#include <string>

#include <gtest/gtest.h>

namespace orvinex {
namespace {

TEST(PeerJson, BrokenTextIsReadWithReplacementCharacters) {
    struct Case {
        std::string frame;
        std::string want;  // the "nickname" as read
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {R"({"nickname":"ok \ud83d\ude00"})", "ok 😀"},
        {R"({"nickname":"a\ud83db"})", "a" + r + "b"},
        {R"({"nickname":"\ude00\ud83d"})", r + r},
        {R"({"nickname":"\ud83d\u0041"})", r + "A"},
        {R"({"nickname":"\\ud83d"})", "\\ud83d"},  // an escaped backslash, then text
        {R"({"nickname":"q\"\ud800"})", "q\"" + r},
        {"{\"nickname\":\"a\xFF" "b\xC3\"}", "a" + r + "b" + r},
        {"{\"nickname\":\"\xED\xA0\x80\"}", r + r + r},
    };
    for (const auto& c : cases) {
        auto j = parsePeerJson(c.frame);
        ASSERT_TRUE(j.has_value()) << c.frame << ": " << j.error().message();
        EXPECT_EQ((*j)["nickname"], c.want) << c.frame;
    }
}

TEST(PeerJson, WhatIsNotJsonStaysAnError) {
    for (std::string_view bad : {"", "{", R"({"a":"\u12"})", "{\"a\":\"\xFF}", R"({"a":"\x"})"})
        EXPECT_FALSE(parsePeerJson(bad).has_value()) << bad;
    // Well-formed text is left as it stands.
    const std::string fine = R"({"a":"\u4e2d\n\"","b":[1,{"c":"\\u"}]})";
    EXPECT_EQ(repairJsonText(fine), fine);
}

}  // namespace
}  // namespace orvinex
