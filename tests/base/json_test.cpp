#include "base/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvinex {
namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

TEST(Json, NestingIsRefusedPastTheLimitBeforeItIsBuilt) {
    struct Case {
        std::string name;
        std::string text;
        bool ok;
    };
    std::string objects;
    for (int i = 0; i < 65; ++i) objects += "{\"a\":";
    objects += "1" + std::string(65, '}');
    const std::vector<Case> cases = {
        {"64 arrays", nested(64), true},
        {"65 arrays", nested(65), false},
        {"65 objects", objects, false},
        {"a million unclosed", std::string(1'000'000, '['), false},
        {"200,000 levels inside an event", R"({"payload":{"d":)" + nested(200'000) + "}}", false},
    };
    for (const auto& c : cases) {
        auto j = parseJson(c.text);
        EXPECT_EQ(static_cast<bool>(j), c.ok) << c.name;
        if (!c.ok && c.text.size() > 1000) {
            EXPECT_EQ(j.error().message(), "JSON 嵌套超过 64 层") << c.name;
        }
    }
}

TEST(Json, ParsesAsBeforeAndReportsTheParsersMessage) {
    auto j = parseJson(R"({"b":[1,2.5,"x",null,true],"a":{"c":"中文\n"}})");
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["b"][2], "x");
    EXPECT_EQ((*j)["a"]["c"], "中文\n");
    auto ordered = parseOrderedJson(R"({"z":1,"a":2})");
    ASSERT_TRUE(ordered);
    EXPECT_EQ(dumpCompact(*ordered), R"({"z":1,"a":2})");
    for (std::string bad : {"{\"a\":", "1 2", "", "{\"a\" 1}"}) {
        auto r = parseJson(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_NE(r.error().message().find("parse error"), std::string::npos) << r.error().message();
    }
}

}  // namespace
}  // namespace orvinex
