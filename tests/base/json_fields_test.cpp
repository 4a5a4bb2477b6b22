#include "base/json_fields.hpp"

#include <gtest/gtest.h>

#include <limits>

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

// Numbers as peers write them, at the edges of 64 bits and of a fraction.
TEST(JsonFields, LenientWholeNumbers) {
    struct Case {
        Json value;
        std::optional<int64_t> refused;  // Fraction::Refuse
        std::optional<int64_t> cut;      // Fraction::Truncate
    };
    const Case cases[] = {
        {Json(12), 12, 12},
        {Json(9223372036854775807LL), 9223372036854775807LL, 9223372036854775807LL},
        {Json(9223372036854775808ULL), std::nullopt, std::nullopt},
        {Json(12.0), 12, 12},
        {Json(7.5), std::nullopt, 7},
        {Json(-7.5), std::nullopt, -7},
        {Json(-9223372036854775808.0), std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()},
        {Json(9223372036854775808.0), std::nullopt, std::nullopt},
        {Json(1e30), std::nullopt, std::nullopt},
        {Json(" 16 "), 16, 16},
        {Json("99999999999999999999"), std::nullopt, std::nullopt},
        {Json("1.5"), std::nullopt, std::nullopt},
        {Json(true), std::nullopt, std::nullopt},
        {Json(nullptr), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lenientInt64(c.value), c.refused) << c.value.dump();
        EXPECT_EQ(lenientInt64(c.value, Fraction::Truncate), c.cut) << c.value.dump();
    }
}

}  // namespace
}  // namespace orvinex
