#include "core/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/brand.hpp"
#include "support/temp_dir.hpp"

namespace orvinex::core {
namespace {

Json readJson(const test::TempDir& dir, std::string_view rel) { return Json::parse(dir.read(rel)); }

TEST(Config, MissingFileIsCreatedWithDefaultsAndPrivateMode) {
    test::TempDir dir;
    auto c = loadConfig(dir / "config.json", dir / "群数据");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ws_url, "ws://127.0.0.1:3001");
    EXPECT_EQ(c->brand, "Lumeris");
    EXPECT_EQ(c->bot_name, "雾橙");
    Json j = readJson(dir, "config.json");
    // Written in the documented key order.
    std::vector<std::string> keys;
    std::string text = dir.read("config.json");
    auto ordered = OrderedJson::parse(text);
    for (auto& [k, v] : ordered.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ws_url", "access_token", "masters", "global_black", "global_white",
                                              "group_invite_agree", "friend_add_agree", "web_port", "web_pass",
                                              "music_api_url", "music_api_token", "music_sign", "music_sign_url",
                                              "brand", "bot_name", "event_queue_bytes", "offi_api_base",
                                              "offi_token_base", "offi_hook_scheme", "offi_public_ip_url",
                                              "offi_listen_host", "update_base", "update_allow_http",
                                              "avatar_base", "time_zone", "pace", "web_trusted_proxies", "action_days"}));
    EXPECT_EQ(c->time_zone, "Asia/Shanghai");
    EXPECT_EQ(c->offi_api_base, "https://api.sgroup.qq.com");
    EXPECT_EQ(c->offi_token_base, "https://bots.qq.com");
    EXPECT_EQ(c->offi_hook_scheme, "https");
    EXPECT_EQ(c->offi_listen_host, "0.0.0.0");
    EXPECT_TRUE(j["masters"].is_array());
    EXPECT_TRUE(j["global_black"].is_null());
    EXPECT_NE(text.find("\n  \"ws_url\""), std::string::npos);  // two-space indentation
    struct stat st {};
    ::stat((dir / "config.json").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Config, DefaultsFillBlankValues) {
    test::TempDir dir;
    dir.write("config.json", R"({"ws_url":"","brand":"   ","bot_name":"小橙","masters":null,"extra":1})");
    auto c = loadConfig(dir / "config.json", dir / "群数据");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ws_url, "ws://127.0.0.1:3001");
    EXPECT_EQ(c->music_api_url, "http://127.0.0.1:3300/api/v1");
    EXPECT_EQ(c->brand, "Lumeris");
    EXPECT_EQ(c->bot_name, "小橙");
    EXPECT_TRUE(c->masters.empty());
    EXPECT_EQ(core::botName(*c), "小橙");
}

TEST(Config, MalformedFileIsAnErrorAndIsLeftAlone) {
    struct Case {
        const char* content;
    } cases[] = {{"{not json"}, {R"({"web_port":"80"})"}, {R"({"masters":[1,"2"]})"}, {R"([1,2])"},
                 {R"({"groups":5})"}};
    for (const auto& c : cases) {
        test::TempDir dir;
        dir.write("config.json", c.content);
        auto r = loadConfig(dir / "config.json", dir / "群数据");
        ASSERT_FALSE(r) << c.content;
        EXPECT_TRUE(r.error().message().starts_with("解析 config.json 失败: ")) << r.error().message();
        EXPECT_EQ(dir.read("config.json"), c.content);
    }
}

TEST(Config, LegacyGroupsMoveIntoGroupFiles) {
    test::TempDir dir;
    dir.write("config.json",
              R"({"ws_url":"ws://h:1","groups":{"111":{"script_on":true},"222":{"detect_on":true},"../evil":{}}})");
    auto c = loadConfig(dir / "config.json", dir / "群数据");
    ASSERT_TRUE(c);
    EXPECT_TRUE(readJson(dir, "群数据/111.json")["script_on"].get<bool>());
    EXPECT_TRUE(readJson(dir, "群数据/222.json")["detect_on"].get<bool>());
    EXPECT_FALSE(std::filesystem::exists(dir / "evil.json"));
    Json j = readJson(dir, "config.json");
    EXPECT_FALSE(j.contains("groups"));
    EXPECT_EQ(j["ws_url"], "ws://h:1");
}

TEST(Config, LegacyConnectionKeysAreRenamed) {
    test::TempDir dir;
    dir.write("config.json", R"({"ws_addr":"ws://old:9","token":"tk"})");
    SharedConfig cfg(dir / "config.json");
    auto c = loadConfig(dir / "config.json", dir / "群数据");
    ASSERT_TRUE(c);
    cfg.set(*c);
    migrateLegacyKeys(dir / "config.json", cfg);
    EXPECT_EQ(cfg.get()->ws_url, "ws://old:9");
    EXPECT_EQ(cfg.get()->access_token, "tk");
    Json j = readJson(dir, "config.json");
    EXPECT_EQ(j["ws_url"], "ws://old:9");
    EXPECT_EQ(j["access_token"], "tk");
    EXPECT_FALSE(j.contains("ws_addr"));
    EXPECT_FALSE(j.contains("token"));
}

TEST(Config, ExistingTokenIsNotOverwrittenByLegacyToken) {
    test::TempDir dir;
    dir.write("config.json", R"({"ws_addr":"ws://old:9","token":"old","access_token":"new"})");
    SharedConfig cfg(dir / "config.json");
    cfg.set(*loadConfig(dir / "config.json", dir / "群数据"));
    migrateLegacyKeys(dir / "config.json", cfg);
    EXPECT_EQ(cfg.get()->access_token, "new");
}

TEST(Config, OldestLayoutKeepsItsConnectionKeysThroughTheGroupsMigration) {
    struct Case {
        const char* content;
        const char* wantUrl;
        const char* wantToken;
    } cases[] = {
        {R"({"ws_addr":"ws://old:9","token":"tk","groups":{"111":{"script_on":true}}})", "ws://old:9", "tk"},
        // A token already under the new key is kept.
        {R"({"ws_addr":"ws://old:9","token":"old","access_token":"new","groups":{"111":{"script_on":true}}})",
         "ws://old:9", "new"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        dir.write("config.json", c.content);
        SharedConfig cfg(dir / "config.json");
        LoadNotes notes;
        auto loaded = loadConfig(dir / "config.json", dir / "群数据", &notes);
        ASSERT_TRUE(loaded) << c.content;
        EXPECT_TRUE(notes.rewrite) << c.content;
        const LegacyKeys& legacy = notes.legacy;
        EXPECT_TRUE(legacy.found) << c.content;
        // Between the two steps the file still holds the old keys.
        EXPECT_EQ(readJson(dir, "config.json")["ws_addr"], "ws://old:9") << c.content;
        cfg.set(*loaded);
        ASSERT_TRUE(migrateLegacyKeys(dir / "config.json", cfg, legacy)) << c.content;

        EXPECT_TRUE(readJson(dir, "群数据/111.json")["script_on"].get<bool>()) << c.content;
        EXPECT_EQ(cfg.get()->ws_url, c.wantUrl) << c.content;
        EXPECT_EQ(cfg.get()->access_token, c.wantToken) << c.content;
        Json j = readJson(dir, "config.json");
        EXPECT_EQ(j["ws_url"], c.wantUrl) << c.content;
        EXPECT_EQ(j["access_token"], c.wantToken) << c.content;
        for (const char* gone : {"groups", "ws_addr", "token"}) EXPECT_FALSE(j.contains(gone)) << gone;
        struct stat st {};
        ::stat((dir / "config.json").c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

// The rewrites of start-up (the legacy groups, the legacy connection keys) tell their
// caller when the file could not be written.
TEST(Config, AFailedRewriteAtStartUpIsReported) {
    if (geteuid() == 0) GTEST_SKIP() << "the superuser writes into read-only folders";
    test::TempDir dir;
    dir.write("config.json", R"({"ws_addr":"ws://old:9","token":"tk","groups":{"111":{"script_on":true}}})");
    std::filesystem::create_directories(dir / "群数据");
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0555));
    LoadNotes notes;
    auto loaded = loadConfig(dir / "config.json", dir / "群数据", &notes);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(notes.rewrite);
    EXPECT_TRUE(readJson(dir, "群数据/111.json")["script_on"].get<bool>());
    SharedConfig cfg(dir / "config.json");
    cfg.set(*loaded);
    auto migrated = migrateLegacyKeys(dir / "config.json", cfg, notes.legacy);
    EXPECT_FALSE(migrated);
    EXPECT_EQ(cfg.get()->ws_url, "ws://old:9");  // in memory; the file is written again later
    EXPECT_FALSE(cfg.retry());
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    EXPECT_TRUE(cfg.retry());
    EXPECT_EQ(readJson(dir, "config.json")["ws_url"], "ws://old:9");
    EXPECT_FALSE(readJson(dir, "config.json").contains("groups"));
}

// config.json as earlier versions wrote it reads and writes back byte for byte.
TEST(Config, AStoredFileLoadsAndSavesTheSameBytes) {
    const std::string stored = R"({
  "ws_url": "ws://10.0.0.2:3001",
  "access_token": "tok",
  "masters": [
    10001,
    10002
  ],
  "global_black": [
    5
  ],
  "global_white": null,
  "group_invite_agree": false,
  "friend_add_agree": true,
  "web_port": 8099,
  "web_pass": "pw",
  "music_api_url": "http://m:1/api",
  "music_api_token": "",
  "music_sign": "",
  "music_sign_url": "",
  "brand": "MyBrand",
  "bot_name": "小橙",
  "event_queue_bytes": 67108864,
  "offi_api_base": "https://api.sgroup.qq.com",
  "offi_token_base": "https://bots.qq.com",
  "offi_hook_scheme": "https",
  "offi_public_ip_url": "https://api.ipify.org",
  "offi_listen_host": "0.0.0.0",
  "update_base": "https://u.example",
  "update_allow_http": false,
  "avatar_base": "https://q1.qlogo.cn",
  "time_zone": "Asia/Shanghai"
})";
    test::TempDir dir;
    dir.write("config.json", stored);
    auto c = loadConfig(dir / "config.json", dir / "群数据");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ws_url, "ws://10.0.0.2:3001");
    EXPECT_EQ(c->access_token, "tok");
    EXPECT_EQ(c->masters, (std::vector<int64_t>{10001, 10002}));
    EXPECT_EQ(c->web_port, 8099);
    EXPECT_EQ(c->web_pass, "pw");
    EXPECT_TRUE(c->friend_add_agree);
    EXPECT_EQ(dir.read("config.json"), stored) << "loading does not rewrite the file";
    ASSERT_TRUE(saveConfigFile(dir / "again.json", *c));
    // Saved again, every stored key keeps its place and value; settings added since (the
    // action budgets) follow them.
    const std::string again = dir.read("again.json");
    const std::string head = stored.substr(0, stored.size() - 2);  // without the closing "\n}"
    EXPECT_EQ(again.substr(0, head.size()), head);
    EXPECT_EQ(Json::parse(again)["pace"], Json::parse(toJson(core::PaceConfig{}).dump()));
    EXPECT_EQ(Json::parse(again)["action_days"], 90);
}

TEST(Config, LegacyKeysAreOnlyTakenWhenTheOldAddressIsText) {
    struct Case {
        const char* doc;
        bool found;
    } cases[] = {{R"({"ws_addr":"ws://a:1","token":"t"})", true},
                 {R"({"ws_addr":"ws://a:1"})", true},
                 {R"({"ws_addr":"","token":"t"})", false},
                 {R"({"token":"t"})", false},
                 {R"({"ws_addr":5,"token":"t"})", false},
                 {R"({"ws_addr":"ws://a:1","token":7})", false},
                 {R"([1])", false}};
    for (const auto& c : cases) EXPECT_EQ(legacyKeysOf(Json::parse(c.doc)).found, c.found) << c.doc;
}

TEST(Config, PortParsing) {
    struct Case {
        const char* in;
        int64_t out;
    } cases[] = {{"8080", 8080}, {" 80 ", 80}, {"70000", 0}, {"65536", 0}, {"65535", 65535}, {"-5", 0}, {"x", 0}, {"", 0}};
    for (const auto& c : cases) EXPECT_EQ(parsePort(c.in), c.out) << c.in;
    EXPECT_EQ(portText(0), "");
    EXPECT_EQ(portText(-1), "");
    EXPECT_EQ(joinMasters({1, 2}), "1、2");
}

TEST(Config, AFailedWriteIsRetriedUntilItSucceedsAndABlockHoldsUntilAChange) {
    test::TempDir dir;
    SharedConfig cfg(dir / "config.json");
    cfg.update([](Config& c) { c.brand = "Mine"; });
    // A folder where the file should go makes every write fail, as a full disk would.
    std::filesystem::create_directories(dir / "config.json/blocker");
    EXPECT_FALSE(cfg.save());
    EXPECT_FALSE(cfg.retry());
    std::filesystem::remove_all(dir / "config.json");
    EXPECT_TRUE(cfg.retry());
    EXPECT_EQ(readJson(dir, "config.json")["brand"], "Mine");
    EXPECT_TRUE(cfg.retry());  // nothing left to write

    // A file that could not be read is not written by a retry, only by a saved change.
    dir.write("config.json", "{\"brand\": \"Mi");
    cfg.blockSaves();
    EXPECT_TRUE(cfg.retry());
    EXPECT_EQ(dir.read("config.json"), "{\"brand\": \"Mi");
    ASSERT_TRUE(cfg.save());
    EXPECT_FALSE(cfg.savesBlocked());
    EXPECT_EQ(readJson(dir, "config.json")["brand"], "Mine");
}

}  // namespace
}  // namespace orvinex::core
