/*
 * Checks the registry of official bots and the offi.json file behind it: adding, switching,
 * deleting, loading, migrating and saving. A test calls the registry and then compares what it
 * reports with the JSON read back from the disk, so memory and file are held to the same state.
 * Several tests write files before the start, because loading and migration happen in Start.
 * Others stop and start again on the same folder, clock and log, which play the part of a program
 * restart. Sessions connect to the fake platform, so names and online states arrive later and are
 * waited for.
 */
#include "offi/offi_mgr.hpp"

#include <sys/stat.h>

#include "offi/offi_fixture.hpp"

namespace orvinex::offi {
namespace {

namespace fs = std::filesystem;

// The struct starts zeroed, so if stat fails the result is 0, which cannot match the expected
// 0600.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Parses the file anew on each call, so it shows what was saved and not what the registry holds in
// memory.
Json fileJson(const test::TempDir& dir) { return Json::parse(dir.read("offi.json")); }

// The copies have a varying suffix after "offi.json.bad-", so they are found by prefix.
std::vector<fs::path> asideFiles(const test::TempDir& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("offi.json.bad-")) out.push_back(e.path());
    return out;
}

class Registry : public OffiTest {};

TEST_F(Registry, AddWritesAPrivateFileAndNeverShowsTheSecret) {
    startMgr();
    // The spaces around AppID and secret are trimmed before saving, and the empty proto becomes
    // "ws". A ws bot gets no hook_port key at all.
    ASSERT_TRUE(mgr->Add(" 1020304050 ", " s3cr3t-value ", "", "", "", 0, ""));
    EXPECT_EQ(modeOf(dir / "offi.json"), 0600u);
    Json f = fileJson(dir);
    ASSERT_EQ(f["bots"].size(), 1u);
    EXPECT_EQ(f["bots"][0]["app_id"], "1020304050");
    EXPECT_EQ(f["bots"][0]["client_secret"], "s3cr3t-value");
    EXPECT_EQ(f["bots"][0]["proto"], "ws");
    EXPECT_EQ(f["bots"][0]["on"], true);
    EXPECT_FALSE(f["bots"][0].contains("hook_port"));
    EXPECT_TRUE(logHas("*4050 已登录（接入方式 ws）"));

    // The name comes from the platform and is saved.
    ASSERT_TRUE(test::waitUntil([&] { return mgr->nameOf("1020304050") == "群pro测试机器人"; }, 5s));
    ASSERT_TRUE(logHas("*4050 官机昵称: 群pro测试机器人"));
    EXPECT_EQ(fileJson(dir)["bots"][0]["name"], "群pro测试机器人");

    auto items = mgr->Snapshot();
    ASSERT_EQ(items.size(), 1u);
    const std::string row = dumpCompact(toJson(items[0]));
    // The search uses the first part of the secret, so a shortened form of it would be found too.
    // The log must not show the full AppID either, only its masked form.
    EXPECT_EQ(row.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(Json::parse(row)["bind_count"], 0);
    EXPECT_EQ(allLog().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(allLog().find("1020304050"), std::string::npos) << allLog();
}

TEST_F(Registry, AddChecksItsInputAndCleansWebhookSettings) {
    startMgr();
    struct Bad {
        std::string app, secret, proto, host;
        std::string error;
    };
    for (const Bad& b : std::vector<Bad>{{"", "s", "", "", "AppID 与 AppSecret 不能为空"},
                                         {"A", "  ", "", "", "AppID 与 AppSecret 不能为空"},
                                         {"A", "s", "tcp", "", "接入方式仅支持 ws 或 webhook"},
                                         {"A", "s", "webhook", " https:// ", "webhook 模式请填写 Hook 中心地址（如 "}}) {
        auto r = mgr->Add(b.app, b.secret, "", b.proto, b.host, 0, "");
        ASSERT_FALSE(r) << b.app << b.proto;
        EXPECT_TRUE(r.error().message().starts_with(b.error)) << r.error().message();
    }
    EXPECT_TRUE(mgr->Snapshot().empty());

    // Shows the cleaning at work: proto "hook" becomes "webhook", the host loses blanks, scheme
    // and final slash, port 70000 is out of range and becomes 9000, and path "hook" gets its
    // leading slash. The second bot gives no path and receives "/qq/event".
    ASSERT_TRUE(mgr->Add("W1", "s1", "", "hook", " http://" + qq.hookHost() + "/ ", 70000, "hook"));
    ASSERT_TRUE(mgr->Add("W2", "s2", "", "webhook", qq.hookHost(), 0, ""));
    Json f = fileJson(dir);
    EXPECT_EQ(f["bots"][0]["proto"], "webhook");
    EXPECT_EQ(f["bots"][0]["hook_host"], qq.hookHost());
    EXPECT_EQ(f["bots"][0]["hook_port"], 9000);
    EXPECT_EQ(f["bots"][0]["hook_path"], "/hook");
    EXPECT_EQ(f["bots"][1]["hook_path"], "/qq/event");
    stopMgr();
}

TEST_F(Registry, AddingAKnownBotKeepsNameAndSwitchAndReplacesTheSession) {
    startMgr();
    ASSERT_TRUE(mgr->Add("A1", "old", "", "ws", "", 0, ""));
    // The name must have arrived before the bot is switched off and added again, or there would be
    // no name to keep.
    ASSERT_TRUE(test::waitUntil([&] { return !mgr->nameOf("A1").empty(); }, 5s));
    ASSERT_TRUE(mgr->SetOn("A1", false));
    EXPECT_EQ(mgr->session("A1"), nullptr);
    ASSERT_TRUE(mgr->Add("A1", "new", "bt", "ws", "", 0, ""));
    Json f = fileJson(dir);
    ASSERT_EQ(f["bots"].size(), 1u);
    EXPECT_EQ(f["bots"][0]["client_secret"], "new");
    EXPECT_EQ(f["bots"][0]["token"], "bt");
    EXPECT_EQ(f["bots"][0]["on"], false);
    EXPECT_EQ(f["bots"][0]["name"], "群pro测试机器人");
    // Adding puts a new session in place with the new secret even though the saved switch stays
    // off; that session is not online.
    auto s = mgr->session("A1");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->creds().Secret, "new");  // its own copy
    EXPECT_FALSE(s->isOnline());

    EXPECT_EQ(mgr->Del("nope").error().message(), "官机不存在");
    EXPECT_EQ(mgr->SetOn("nope", true).error().message(), "官机不存在");
    ASSERT_TRUE(mgr->Del("A1"));
    EXPECT_TRUE(logHas("A1 已删除"));
    EXPECT_TRUE(fileJson(dir)["bots"].empty());
}

TEST_F(Registry, LoadingDropsIncompleteBotsAndRewritesTheLegacyProto) {
    dir.write("offi.json", R"({"bots":[
        {"app_id":"NOSECRET","client_secret":"","token":"","proto":"ws","on":false},
        {"app_id":"HOOKBOT","client_secret":"s","token":"","proto":"hook","hook_host":"h.example.com","hook_port":9000,"hook_path":"/qq/event","on":false},
        {"app_id":"PLAIN","client_secret":"s","token":"","proto":"","on":false}],
      "binds":{"42":{"app_id":"PLAIN","on":true,"mode":"","top_img":"","img_size":"","img_act":"","open_ids":{"PLAIN":"G42"}}},
      "veri":{"PLAIN":{"42":"G42"}}})");
    startMgr();
    EXPECT_TRUE(logHas("已加载 2 个官机配置"));
    auto items = mgr->Snapshot();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].proto, "webhook");
    EXPECT_EQ(items[1].proto, "ws");
    EXPECT_EQ(items[1].bind_count, 1);
    // Read without moving the clock: the cleaned list is written during loading and does not wait
    // for the periodic save.
    Json f = fileJson(dir);
    ASSERT_EQ(f["bots"].size(), 2u);
    EXPECT_EQ(f["bots"][0]["proto"], "webhook");
    EXPECT_EQ(f["veri"]["PLAIN"]["42"], "G42");
    EXPECT_EQ(mgr->bindState("42").Mode, "text");
    EXPECT_EQ(mgr->bindState("42").OpenIDs["PLAIN"], "G42");
    // A group without a stored binding gets a default state in text mode, not an error, so callers
    // need not check whether it exists.
    auto none = mgr->bindState("7");
    EXPECT_EQ(none.Mode, "text");
    EXPECT_FALSE(none.On);
    EXPECT_TRUE(none.AppID.empty());
}

TEST_F(Registry, AnUnreadableFileIsKeptAsideAndNeverOverwritten) {
    const std::string garbage = "{\"bots\": [ {\"app_id\": \"A\", ";
    dir.write("offi.json", garbage);
    startMgr();
    EXPECT_TRUE(logHas("offi.json 解析失败（已备份为 offi.json.bad-"));
    auto aside = asideFiles(dir);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(dir.read(aside[0].filename().string()), garbage);
    EXPECT_EQ(modeOf(aside[0]), 0600u);
    EXPECT_TRUE(mgr->saveBlocked());

    // The periodic save leaves it alone, and so does any other automatic save.
    clock.advance(31s);
    settle();
    // A blocked save reports failure to its caller, so the caller can tell that nothing reached
    // the disk.
    EXPECT_FALSE(mgr->saveCfg());
    EXPECT_EQ(dir.read("offi.json"), garbage);

    // A second start with the file still bad keeps another copy aside, not the same name.
    stopMgr();
    startMgr();
    EXPECT_EQ(asideFiles(dir).size(), 2u);

    // The operator acting is the decision to write anew; the copies stay.
    ASSERT_TRUE(mgr->Add("A", "s", "", "ws", "", 0, ""));
    EXPECT_FALSE(mgr->saveBlocked());
    EXPECT_EQ(fileJson(dir)["bots"][0]["app_id"], "A");
    EXPECT_EQ(asideFiles(dir).size(), 2u);
}

TEST_F(Registry, ThePeriodicSaveWritesTheFileThirtySecondsAfterStart) {
    startMgr();
    EXPECT_FALSE(fs::exists(dir / "offi.json"));
    // The save falls due at 29 + 1 = 30 s. Its write runs on a task, so the last step waits for
    // the file instead of checking at once.
    clock.advance(29s);
    settle();
    EXPECT_FALSE(fs::exists(dir / "offi.json"));
    clock.advance(1s);
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(dir / "offi.json"); }, 5s));
    Json f = fileJson(dir);
    EXPECT_TRUE(f["bots"].empty());
    EXPECT_TRUE(f["binds"].empty());
    // The "veri" key is left out while it is empty, unlike "bots" and "binds".
    EXPECT_FALSE(f.contains("veri"));
    EXPECT_EQ(modeOf(dir / "offi.json"), 0600u);
}

TEST_F(Registry, LegacyGroupFilesMigrateOnce) {
    // Two of these files migrate. 222 names no bot, "abc" is not a group number and 333 does not
    // parse; these are skipped without stopping the others. In 444 the map of OpenIDs wins over
    // the single offi_open_id, while 123456 has only the single one, which is stored under its bot
    // A1.
    dir.write("123456.json", R"({"offi_app_id":"A1","offi_on":true,"offi_mode":"","offi_open_id":"G1"})");
    dir.write("222.json", R"({"offi_app_id":""})");
    dir.write("abc.json", R"({"offi_app_id":"A1"})");
    dir.write("333.json", "not json");
    dir.write("444.json", R"({"offi_app_id":"A2","offi_open_ids":{"A2":"G4","B":"X"},"offi_open_id":"ignored"})");
    startMgr();
    EXPECT_TRUE(logHas("已迁移 2 个群的官机绑定到全局存储"));
    Json f = fileJson(dir);
    EXPECT_EQ(f["binds"]["123456"]["app_id"], "A1");
    EXPECT_EQ(f["binds"]["123456"]["on"], true);
    EXPECT_EQ(f["binds"]["123456"]["mode"], "text");
    EXPECT_EQ(f["binds"]["123456"]["open_ids"]["A1"], "G1");
    EXPECT_EQ(f["binds"]["444"]["open_ids"]["A2"], "G4");
    EXPECT_EQ(f["binds"]["444"]["open_ids"]["B"], "X");
    EXPECT_FALSE(f["binds"].contains("222"));
    EXPECT_EQ(mgr->bindCountOf("A1"), 1);

    stopMgr();
    startMgr();
    // The log buffer belongs to the fixture and spans both starts, so a count of 1 means that the
    // second start migrated nothing.
    EXPECT_EQ(countLog("已迁移"), 1);
}

TEST_F(Registry, ARestartReloadsTheBotsAndStartsTheEnabledOnes) {
    startMgr();
    ASSERT_TRUE(mgr->Add("WS1", "s1", "", "ws", "", 0, ""));
    ASSERT_TRUE(mgr->Add("WS2", "s2", "", "ws", "", 0, ""));
    ASSERT_TRUE(mgr->SetOn("WS2", false));
    ASSERT_TRUE(test::waitUntil([&] { return mgr->onlineBot("WS1") != nullptr; }, 5s));
    stopMgr();
    // Taken after the stop, when no more connections can be opened. The restart may add just one,
    // for WS1, since WS2 is saved as switched off.
    const int before = qq.connections();

    startMgr();
    auto items = mgr->Snapshot();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].app_id, "WS1");
    EXPECT_TRUE(items[0].on);
    EXPECT_FALSE(items[1].on);
    EXPECT_EQ(mgr->session("WS2"), nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return mgr->onlineBot("WS1") != nullptr; }, 5s));
    EXPECT_EQ(qq.connections(), before + 1);
    EXPECT_EQ(mgr->onlineList().size(), 1u);
}

TEST_F(Registry, SwitchingOnKeepsAnOnlineSessionAndReplacesARetryingOne) {
    startMgr();
    ASSERT_TRUE(mgr->Add("A1", "s", "", "ws", "", 0, ""));
    ASSERT_TRUE(test::waitUntil([&] { return mgr->onlineBot("A1") != nullptr; }, 5s));
    auto online = mgr->session("A1");
    ASSERT_TRUE(mgr->SetOn("A1", true));
    // The same pointer shows that a session already online is not torn down by switching on again.
    EXPECT_EQ(mgr->session("A1"), online);
    EXPECT_TRUE(logHas("已开连接"));

    // Set only after A1 is online, so A1 keeps its connection while B1 cannot get a token and
    // stays in its retry wait.
    qq.http().route("POST", "/app/getAppAccessToken",
                    [](const test::HttpRequest&) { return test::HttpResponse::text("oops", 500); });
    ASSERT_TRUE(mgr->Add("B1", "s", "", "ws", "", 0, ""));
    ASSERT_TRUE(logHas("获取凭证失败"));
    // Holding the old session keeps it alive, so the comparison below cannot be fooled by a new
    // object at the same address, and its stopped state can still be read.
    auto retrying = mgr->session("B1");
    ASSERT_TRUE(mgr->SetOn("B1", true));
    EXPECT_NE(mgr->session("B1"), retrying);
    EXPECT_TRUE(retrying->stopped());
}

}  // namespace
}  // namespace orvinex::offi
