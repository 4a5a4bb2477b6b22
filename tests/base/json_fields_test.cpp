/*
 * Checks that readField reports a wrong type or range through its bool result, and that a null
 * field counts as success. What null does to the target depends on the type: a plain string keeps
 * its value, while an optional is reset and a list is emptied.
 */
#include "base/json_fields.hpp"

#include <gtest/gtest.h>

namespace orvinex {
namespace {

TEST(JsonFields, StrictTypesAndNullKeepsValue) {
    Json j = Json::parse(R"({"s":"x","n":5,"b":true,"ns":null,"big":18446744073709551615,"f":1.5,"str_num":"5"})");
    std::string s = "keep";
    int64_t n = 0;
    bool b = false;
    EXPECT_TRUE(readField(j, "s", s));
    EXPECT_EQ(s, "x");
    EXPECT_TRUE(readField(j, "n", n));
    EXPECT_EQ(n, 5);
    EXPECT_TRUE(readField(j, "b", b));
    EXPECT_TRUE(b);
    std::string kept = "keep";
    EXPECT_TRUE(readField(j, "ns", kept));
    EXPECT_EQ(kept, "keep");
    EXPECT_TRUE(readField(j, "missing", kept));
    // The value is 2^64 - 1, above the int64 maximum of 9223372036854775807; a plain cast would
    // turn it into -1.
    EXPECT_FALSE(readField(j, "big", n));      // does not fit int64
    EXPECT_FALSE(readField(j, "f", n));        // not an integer
    EXPECT_FALSE(readField(j, "str_num", n));  // number given as a string
    EXPECT_FALSE(readField(j, "n", s));        // string given as a number
}

TEST(JsonFields, ListsNullVersusAbsent) {
    Json j = Json::parse(R"({"a":[1,2],"n":null,"bad":[1,"x"]})");
    // Starts with a value so that the null read has something to clear.
    std::optional<std::vector<int64_t>> opt = std::vector<int64_t>{9};
    EXPECT_TRUE(readField(j, "n", opt));
    EXPECT_FALSE(opt.has_value());
    EXPECT_TRUE(readField(j, "a", opt));
    EXPECT_EQ(*opt, (std::vector<int64_t>{1, 2}));
    std::vector<int64_t> list{7};
    EXPECT_TRUE(readField(j, "n", list));
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(readField(j, "bad", list));
}

}  // namespace
}  // namespace orvinex
