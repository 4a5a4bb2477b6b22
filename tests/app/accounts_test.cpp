#include "app/accounts.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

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
    list.accounts.push_back(Account{{"ws://x", "t", {1, 2}, 8080, "p"}, "a"});
    list.active = "a";
    auto text = toJson(list).dump();
    EXPECT_EQ(text,
              R"({"accounts":[{"name":"a","ws_url":"ws://x","token":"t","masters":[1,2],"web_port":8080,"web_pass":"p"}],"active":"a"})");
    auto back = accountsFromJson(Json::parse(text));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->accounts[0].masters, (std::vector<int64_t>{1, 2}));
    // An account its implementation dials in to keeps its listening address, after the token.
    list.accounts[0].ws_url.clear();
    list.accounts[0].ws_listen = "127.0.0.1:8080";
    text = toJson(list).dump();
    EXPECT_EQ(text,
              R"({"accounts":[{"name":"a","ws_url":"","token":"t","ws_listen":"127.0.0.1:8080","masters":[1,2],)"
              R"("web_port":8080,"web_pass":"p"}],"active":"a"})");
    back = accountsFromJson(Json::parse(text));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->accounts[0].ws_listen, "127.0.0.1:8080");
    EXPECT_TRUE(back->accounts[0].listens());
    EXPECT_FALSE(accountsFromJson(Json::parse(R"({"accounts":[{"web_port":"1"}]})")));
    EXPECT_FALSE(accountsFromJson(Json::parse(R"({"accounts":{}})")));
}

// accounts.json as earlier versions wrote it reads and writes back byte for byte.
TEST(Accounts, AStoredFileLoadsAndSavesTheSameBytes) {
    const std::string stored = R"({
  "accounts": [
    {
      "name": "主号",
      "ws_url": "ws://a:1",
      "token": "ta",
      "masters": [
        7,
        8
      ],
      "web_port": 9000,
      "web_pass": "p"
    },
    {
      "name": "B",
      "ws_url": "ws://b:2",
      "token": "",
      "masters": [],
      "web_port": 0,
      "web_pass": ""
    }
  ],
  "active": "主号"
})";
    test::TempDir dir;
    dir.write("accounts.json", stored);
    auto list = readAccountsFile(dir / "accounts.json");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->accounts.size(), 2u);
    const Account& a = list->accounts[0];
    EXPECT_EQ(a.name, "主号");
    EXPECT_EQ(a.ws_url, "ws://a:1");
    EXPECT_EQ(a.access_token, "ta");
    EXPECT_EQ(a.masters, (std::vector<int64_t>{7, 8}));
    EXPECT_EQ(a.web_port, 9000);
    EXPECT_EQ(a.web_pass, "p");
    ASSERT_TRUE(saveAccounts(dir / "again.json", *list));
    EXPECT_EQ(dir.read("again.json"), stored);
    // Keys left out keep empty values, as they always did.
    auto sparse = accountsFromJson(Json::parse(R"({"accounts":[{"name":"x"}]})"));
    ASSERT_TRUE(sparse);
    EXPECT_EQ(sparse->accounts[0].ws_url, "");
}

}  // namespace
}  // namespace orvinex::app
