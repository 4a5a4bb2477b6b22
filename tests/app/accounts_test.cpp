#include "app/accounts.hpp"

#include <gtest/gtest.h>

namespace orvinex::app {
namespace {

TEST(Accounts, SanitizeAccountName) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  a/b:c?. ", "abc"},
        {"..", ""},
        {"../../etc", "etc"},
        {"..\\..\\x", "x"},
        {"a\tb\x01" "c", "abc"},
        {"<名字>|*\"", "名字"},
        {std::string(30, 'x'), std::string(24, 'x')},
        {"一二三四五六七八九十一二三四五六七八九十一二三四五六", "一二三四五六七八九十一二三四五六七八九十一二三四"},
        {" . . ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitizeAccountName(c.in), c.out) << c.in;
}

TEST(Accounts, ParseMastersField) {
    EXPECT_EQ(parseMastersField("123、456，123; 0 abc"), (std::vector<int64_t>{123, 456}));
    EXPECT_EQ(parseMastersField("1\t2\n3；4,5 -6"), (std::vector<int64_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(parseMastersField("").empty());
    EXPECT_TRUE(parseMastersField("99999999999999999999").empty());
}

TEST(Accounts, JsonRoundTripKeepsKeyOrder) {
    AccountsList list;
    list.accounts.push_back(Account{"a", "ws://x", "t", {1, 2}, 8080, "p"});
    list.active = "a";
    auto text = toJson(list).dump();
    EXPECT_EQ(text,
              R"({"accounts":[{"name":"a","ws_url":"ws://x","token":"t","masters":[1,2],"web_port":8080,"web_pass":"p"}],"active":"a"})");
    auto back = accountsFromJson(Json::parse(text));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->accounts[0].masters, (std::vector<int64_t>{1, 2}));
    EXPECT_FALSE(accountsFromJson(Json::parse(R"({"accounts":[{"web_port":"1"}]})")));
    EXPECT_FALSE(accountsFromJson(Json::parse(R"({"accounts":{}})")));
}

}  // namespace
}  // namespace orvinex::app
