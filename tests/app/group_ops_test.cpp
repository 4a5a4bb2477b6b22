// The groups' operations of the front-ends on the real App, against the fake OneBot server:
// the joined groups, a partial change written through the store (on disk before the
// answer, logged with the front-end's name, answered by the chat command as set), refusals
// that leave everything as it was, copies, statistics, and changes from the page and the
// chat at once.

#include "app/group_ops.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/group_settings.hpp"
#include "core/group_store.hpp"
#include "support/engine_harness.hpp"
#include "support/fake_onebot.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace orvinex::app {
namespace {

using namespace std::chrono_literals;
using test::FakeOneBot;
using test::Reply;

constexpr int64_t kGroup = 100;
constexpr int64_t kOther = 200;

std::string readText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool logged(App& app, std::string_view text) {
    for (const auto& e : app.log().Snapshot())
        if (e.text.find(text) != std::string::npos) return true;
    return false;
}

class GroupOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.script("get_login_info", Reply::ok(Json{{"user_id", test::kSelf}, {"nickname", "雾橙"}}));
        server.script("get_group_list",
                      Reply::ok(Json::array({Json{{"group_id", kGroup}, {"group_name", "测试群"}, {"member_count", 3}},
                                             Json{{"group_id", kOther}, {"group_name", "二群"}, {"member_count", 9}}})));
        server.script("send_group_msg", Reply::ok(Json{{"message_id", 1}}));
        dir.write("accounts.json", Json{{"accounts", Json::array({Json{{"name", "A"},
                                                                        {"ws_url", server.url()},
                                                                        {"token", "tok"},
                                                                        {"masters", Json::array({test::kMaster})}}})},
                                        {"active", "A"}}
                                       .dump());
        // The chat's answers leave at once: the tables below send many commands.
        dir.write("config.json",
                  Json{{"pace", {{"group_sends_per_second", 1000}, {"group_send_burst", 1000}, {"sends_per_window", 100000}}}}
                      .dump());
        AppOptions o;
        o.baseDir = dir.path();
        o.storeFlushPeriod = std::chrono::hours(1);  // only the writes made at once reach the disk
        app = std::make_unique<App>(o);
        app->startup();
        ASSERT_TRUE(app->bot()->link().ConnectBot().success);
        ASSERT_TRUE(test::waitUntil([&] { return app->bot()->actions().joinedGroups().size() == 2; }, 10s));
        ops = std::make_unique<GroupOps>(*app);
    }
    void TearDown() override {
        if (app) app->shutdown();
    }
    std::filesystem::path groupFile(int64_t g) { return app->groups()->dir() / (std::to_string(g) + ".json"); }
    // The master's message in the group; waits for the reply it draws.
    std::string chat(const std::string& text) {
        const std::size_t before = server.callCount("send_group_msg");
        server.pushEvent(test::EngineHarness::messageEvent(kGroup, test::kMaster, text, "member", ++msgId));
        auto call = server.waitForCall("send_group_msg", 10s, before);
        return call ? test::EngineHarness::textOf(call->params["message"]) : "<none>";
    }
    OrderedJson set(const Json& patch, int64_t g = kGroup) { return ops->SetGroup(g, patch, kViaPanel); }

    FakeOneBot server{"tok"};
    test::TempDir dir;
    std::unique_ptr<App> app;
    std::unique_ptr<GroupOps> ops;
    int64_t msgId = 500;
};

TEST_F(GroupOpsTest, ListsTheJoinedGroupsWithTheBotsState) {
    ASSERT_EQ(set(Json{{"script_on", true}, {"detect_on", true}})["ok"], true);
    OrderedJson list = ops->ListGroups();
    ASSERT_EQ(list["ok"], true) << list.dump();
    ASSERT_EQ(list["groups"].size(), 2u);
    const auto& first = list["groups"][0];
    EXPECT_EQ(first["group_id"], kGroup);
    EXPECT_EQ(first["group_name"], "测试群");
    EXPECT_EQ(first["member_count"], 3);
    EXPECT_EQ(first["script_on"], true);
    EXPECT_EQ(first["switches"]["detect_on"], true);
    EXPECT_EQ(list["groups"][1]["script_on"], false);

    OrderedJson one = ops->GetGroup(kOther);
    ASSERT_EQ(one["ok"], true);
    EXPECT_EQ(one["group"]["mode"], "recall");
    EXPECT_EQ(one["group"]["qa_fuzzy"], nullptr);
    EXPECT_FALSE(std::filesystem::exists(groupFile(kOther))) << "reading a group creates nothing";
}

TEST_F(GroupOpsTest, AChangeIsOnDiskBeforeTheAnswerAndTheChatCommandSeesIt) {
    OrderedJson a = set(Json{{"script_on", true}, {"recall_notice_on", true}, {"fuzzy", {{"add", {"广告", "加群"}}}}});
    ASSERT_EQ(a["ok"], true) << a.dump();
    EXPECT_EQ(a["group"]["recall_notice_on"], true);
    EXPECT_EQ(a["group"]["fuzzy"], (OrderedJson{"广告", "加群"}));
    Json file = Json::parse(readText(groupFile(kGroup)));
    EXPECT_EQ(file["recall_notice_on"], true);
    EXPECT_EQ(file["fuzzy"], (Json{"广告", "加群"}));
    EXPECT_TRUE(logged(*app, "群 100 远程面板修改设置 fuzzy、recall_notice_on、script_on"));
    EXPECT_EQ(chat("开撤回提示"), "撤回提示当前已开");
    // A removal takes the word out and leaves the other; a word in the other list, or twice,
    // is not added again (as the chat's word commands do).
    a = set(Json{{"fuzzy", {{"remove", {"广告"}}}}, {"precise", {{"add", {"加群", "代刷", "代刷"}}}}});
    EXPECT_EQ(a["group"]["fuzzy"], (OrderedJson{"加群"}));
    EXPECT_EQ(a["group"]["precise"], (OrderedJson{"代刷"}));
    // A looping task is removed by its interval and text, whatever its next due time is now.
    ASSERT_EQ(set(Json{{"loop_tasks", {{"add", {Json{{"interval", 600}, {"text", "喝水"}, {"next", 0}}}}}}})["ok"], true);
    app->groups()->commit(kGroup, [](core::GroupCfg& g) { g.loop_tasks.at(0).next = 1767225600; });
    a = set(Json{{"loop_tasks", {{"remove", {Json{{"interval", 600}, {"text", "喝水"}, {"next", 0}}}}}}});
    EXPECT_EQ(a["group"]["loop_tasks"], OrderedJson::array()) << a.dump();
}

TEST_F(GroupOpsTest, BadInputIsRefusedInTheUsersWordsAndNothingChanges) {
    ASSERT_EQ(set(Json{{"blacklist", {1001, 1002}}, {"fuzzy", {"旧词"}}})["ok"], true);
    const std::string before = readText(groupFile(kGroup));
    Json tooMany = Json::array();
    for (int i = 1; i <= 100'001; ++i) tooMany.push_back(i);
    // A refusal names the setting by its label (an unknown or read-only key by the key).
    struct Case {
        const char* what;
        Json patch;
        std::string mentions;
    };
    const Case cases[] = {
        {"unknown key", Json{{"detect_on", true}, {"no_such_key", 1}}, "no_such_key"},
        {"text for a switch", Json{{"detect_on", "yes"}}, "词汇检测"},
        {"text for a number", Json{{"mute_seconds", "600"}}, "处罚禁言"},
        {"fraction for a number", Json{{"mute_seconds", 1.5}}, "处罚禁言"},
        {"number out of range", Json{{"mute_seconds", 0}}, "设置处罚禁言"},
        {"unknown mode", Json{{"mode", "ban"}}, "处罚方式"},
        {"number in a word list", Json{{"fuzzy", {"a", 2}}}, "模糊词"},
        {"empty word", Json{{"precise", {" "}}}, "精准词"},
        {"list of 100,001", Json{{"blacklist", tooMany}}, "黑名单"},
        {"100,001 added", Json{{"whitelist", {{"add", tooMany}}}}, "白名单"},
        {"bad edit", Json{{"fuzzy", {{"replace", {"x"}}}}}, "模糊词"},
        {"null for a list", Json{{"fuzzy", nullptr}}, "模糊词"},
        {"anti-raid joins of 0", Json{{"raid_joins", 0}}, "用法：设置防炸群"},
        {"anti-raid minutes below the bound", Json{{"raid_minutes", -5}}, "用法：设置防炸群"},
        {"anti-raid minutes far above", Json{{"raid_minutes", 9000000000000}}, "用法：设置防炸群"},
        {"member limit 0", Json{{"member_limit", 0}}, "用法：设置人数上限"},
        {"bad timed task", Json{{"sched_tasks", {{{"hour", 25}, {"minute", 0}, {"text", "x"}}}}}, "定时任务"},
        {"legacy key", Json{{"offi_app_id", "1"}}, "offi_app_id"},
        {"not an object", Json::array({1}), "JSON"},
    };
    for (const auto& c : cases) {
        OrderedJson a = set(c.patch);
        EXPECT_EQ(a["ok"], false) << c.what;
        EXPECT_NE(a.value("message", "").find(c.mentions), std::string::npos) << c.what << ": " << a.dump();
    }
    OrderedJson notIn = set(Json{{"detect_on", true}}, 999);
    EXPECT_EQ(notIn["ok"], false);
    EXPECT_NE(notIn.value("message", "").find("999"), std::string::npos) << notIn.dump();
    EXPECT_EQ(readText(groupFile(kGroup)), before);
    EXPECT_FALSE(std::filesystem::exists(groupFile(999)));
    EXPECT_FALSE(app->groups()->find(kGroup)->detect_on);
}

// The chat command that sets a key, with `value` in the key's place (the anti-raid command
// takes its three numbers at once; the others take one).
std::string chatSetting(const core::Setting& s, const std::string& value) {
    if (s.chat->word != "设置防炸群") return std::string(s.chat->word) + value;
    std::string args;
    for (auto key : {"raid_joins", "raid_hits", "raid_minutes"})
        args += " " + (key == s.key ? value : std::to_string(core::findSetting(key)->toJson(core::GroupCfg{}).get<int64_t>()));
    return std::string(s.chat->word) + args;
}

// Every declared key a chat command sets: its bad values, the first one past each bound (or
// not among the allowed texts, too long, hiding a command), are refused by the chat and by
// the panel alike, in the same words, and the record stays as it was; a value at the bound
// is stored the same way by both.
TEST_F(GroupOpsTest, EveryKeysBadValuesAreRefusedAlikeByTheChatAndThePanel) {
    ASSERT_EQ(set(Json{{"script_on", true}})["ok"], true);
    std::size_t keysSeen = 0;
    for (const core::Setting* s : core::groupSettings()) {
        if (!s->chat || s->chat->usage.empty() && !s->choice && !s->text) continue;
        std::vector<Json> bad, good;
        if (s->ints) {
            if (s->ints->lo > std::numeric_limits<int64_t>::min()) bad.push_back(s->ints->lo - 1);
            good.push_back(s->ints->lo);
            if (s->ints->hi < std::numeric_limits<int64_t>::max()) {
                good.push_back(s->ints->hi);
                if (s->ints->above == core::Above::Refuse) bad.push_back(s->ints->hi + 1);
                else good.push_back(s->ints->hi + 1);  // stored as the bound by both
            }
        }
        if (s->choice) {
            bad.push_back("不是选项");
            good.push_back(std::string(s->choice->values.back()));
        }
        if (s->text) {
            bad.push_back(std::string(s->text->maxChars + 1, 'x'));
            good.push_back(std::string(s->text->maxChars, 'y'));
        }
        if (s->key == "checkin_word") bad.push_back("设置签到x");  // would hide the check-in commands
        ++keysSeen;
        for (const Json& v : bad) {
            const std::string before = readText(groupFile(kGroup));
            const std::string text = v.is_string() ? v.get<std::string>() : v.dump();
            const std::string chatSays = chat(chatSetting(*s, text));
            OrderedJson panel = set(Json{{std::string(s->key), v}});
            EXPECT_EQ(panel["ok"], false) << s->key << " " << text;
            EXPECT_EQ(panel.value("message", ""), chatSays) << s->key << " " << text;
            EXPECT_TRUE(readText(groupFile(kGroup)) == before) << "the file changed: " << s->key << " " << text;
        }
        for (const Json& v : good) {
            const std::string text = v.is_string() ? v.get<std::string>() : v.dump();
            chat(chatSetting(*s, text));
            const OrderedJson byChat = core::toJson(*app->groups()->find(kGroup))[std::string(s->key)];
            ASSERT_TRUE(app->groups()->commit(kGroup, [&](core::GroupCfg& g) { (void)s->copy(core::GroupCfg{}, g); }));
            OrderedJson panel = set(Json{{std::string(s->key), v}});
            EXPECT_EQ(panel["ok"], true) << s->key << " " << text << ": " << panel.dump();
            EXPECT_EQ(panel["group"][std::string(s->key)], byChat) << s->key << " " << text;
        }
    }
    EXPECT_GE(keysSeen, 17u);
}

TEST_F(GroupOpsTest, FloodAndSandboxNumbersAndTheLadderAreTakenAtTheirBoundsAndRefusedPastThem) {
    // Keys no chat command sets, so the walk over the chat's keys does not see them.
    for (const char* key : {"flood_msgs", "flood_seconds", "flood_same", "flood_members", "sandbox_hours", "sandbox_msgs"}) {
        const core::Setting* s = core::findSetting(key);
        ASSERT_TRUE(s && s->ints) << key;
        for (int64_t v : {s->ints->lo, s->ints->hi}) EXPECT_EQ(set(Json{{key, v}})["ok"], true) << key << " " << v;
        for (int64_t v : {s->ints->lo - 1, s->ints->hi + 1}) {
            OrderedJson a = set(Json{{key, v}});
            EXPECT_EQ(a["ok"], false) << key << " " << v;
            EXPECT_NE(a.value("message", "").find(std::string(s->label)), std::string::npos) << a.dump();
        }
    }
    EXPECT_EQ(set(Json{{"ladder", {"warn", "mute 90s", "mute 2h", "kick+blacklist"}}})["ok"], true);
    const Json badLadders[] = {Json{"warn", "mute 10"}, Json{"ban"}, Json{"mute 0m"},
                               Json{"warn", "warn", "warn", "warn", "warn", "warn", "warn", "warn", "warn", "warn", "kick"}};
    for (const auto& l : badLadders) EXPECT_EQ(set(Json{{"ladder", l}})["ok"], false) << l.dump();
    EXPECT_EQ(app->groups()->find(kGroup)->ladder, (std::vector<std::string>{"warn", "mute 90s", "mute 2h", "kick+blacklist"}));
}

TEST_F(GroupOpsTest, EditsOfOneListFromThePageAndTheChatAtOnceAllLand) {
    ASSERT_EQ(set(Json{{"script_on", true}})["ok"], true);
    constexpr int kEach = 15;
    std::thread page([&] {
        for (int i = 0; i < kEach; ++i) EXPECT_EQ(set(Json{{"fuzzy", {{"add", {fmt::format("页面词{}", i)}}}}})["ok"], true);
    });
    for (int i = 0; i < kEach; ++i)
        server.pushEvent(test::EngineHarness::messageEvent(kGroup, test::kMaster, fmt::format("加模糊词聊天词{}", i), "member",
                                                           ++msgId));
    page.join();
    auto all = [&] {
        auto g = app->groups()->find(kGroup);
        return g && g->fuzzy.size() == 2 * kEach;
    };
    ASSERT_TRUE(test::waitUntil(all, 10s)) << app->groups()->find(kGroup)->fuzzy.size();
    // The record changes just before its file is written: the last write follows at once.
    Json file;
    EXPECT_TRUE(test::waitUntil(
        [&] {
            file = Json::parse(readText(groupFile(kGroup)));
            return file["fuzzy"].size() == 2u * kEach;
        },
        5s))
        << file["fuzzy"].dump();
}

TEST_F(GroupOpsTest, CopiesChosenKeysToOtherGroups) {
    ASSERT_EQ(set(Json{{"detect_on", true}, {"fuzzy", {"刷屏"}}, {"qa_on", true}})["ok"], true);
    OrderedJson a = ops->CopyGroup(kGroup, Json{{"keys", {"detect_on", "fuzzy"}}, {"to", {kOther}}}, kViaWindow);
    ASSERT_EQ(a, (OrderedJson{{"ok", true}, {"copied", 1}}));
    auto other = app->groups()->find(kOther);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->detect_on);
    EXPECT_EQ(other->fuzzy, std::vector<std::string>{"刷屏"});
    EXPECT_FALSE(other->qa_on) << "only the chosen keys are copied";
    EXPECT_TRUE(logged(*app, "群 200 桌面窗口从群 100 复制设置 detect_on、fuzzy"));

    struct Case {
        Json body;
        std::string mentions;
    };
    const Case bad[] = {
        {Json{{"keys", {"nope"}}, {"to", {kOther}}}, "nope"},
        {Json{{"keys", {"qa_on"}}, {"to", {999}}}, "999"},
        {Json{{"keys", {"qa_on"}}}, "to"},
    };
    for (const auto& c : bad) {
        OrderedJson r = ops->CopyGroup(kGroup, c.body, kViaWindow);
        EXPECT_EQ(r["ok"], false);
        EXPECT_NE(r.value("message", "").find(c.mentions), std::string::npos) << r.dump();
    }
    EXPECT_FALSE(app->groups()->find(kOther)->qa_on);
}

TEST_F(GroupOpsTest, StatsRankTheMembersWhoSpokeToday) {
    ASSERT_EQ(set(Json{{"script_on", true}, {"stats_on", true}})["ok"], true);
    struct Member {
        int64_t id;
        const char* name;
        int messages;
    };
    const Member members[] = {{30001, "小美", 3}, {30002, "阿强", 1}};
    for (const auto& m : members)
        for (int i = 0; i < m.messages; ++i) {
            Json e = test::EngineHarness::messageEvent(kGroup, m.id, "你好", "member", ++msgId);
            e["sender"]["nickname"] = m.name;
            e["sender"]["card"] = m.name;
            server.pushEvent(e);
        }
    OrderedJson stats;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            stats = ops->GroupStats(kGroup);
            return stats["ok"] == true && stats["stats"]["today"].size() == 2 && stats["stats"]["today"][1]["count"] == 1;
        },
        10s))
        << stats.dump();
    EXPECT_EQ(stats["stats"]["today"][0]["name"], "小美");
    EXPECT_EQ(stats["stats"]["today"][0]["count"], 3);
    EXPECT_EQ(stats["stats"]["this_month"][0]["user_id"], 30001);
    EXPECT_EQ(stats["stats"]["stats_on"], true);
    EXPECT_EQ(ops->GroupStats(999)["ok"], false);
}

}  // namespace
}  // namespace orvinex::app
