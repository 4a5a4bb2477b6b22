// The 群组 view of the panel, driven in Debian's chromium (tests/web/groups_browser.mjs)
// against the real program and the fake OneBot server: what the page turns on is in the
// group file and answered as on by the chat command, a word it adds is caught in the group,
// and the ranking chart names the members who spoke; at phone and at desktop size.

#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "support/child_program.hpp"
#include "support/program_copy.hpp"
#include "support/engine_harness.hpp"
#include "support/fake_onebot.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"
#include "support/test_output.hpp"
#include "support/wait.hpp"
#include "web/browser_script.hpp"

namespace orvinex::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Reply;

constexpr auto kWait = 20s;
constexpr std::string_view kPassword = "group-pass-7";
constexpr int64_t kGroup = 100;

TEST(GroupsBrowser, ThePageSetsUpAGroupAndShowsWhoSpeaks) {
    ASSERT_EQ(test::browserMissing(), "");

    test::FakeOneBot onebot("tok");
    onebot.script("get_login_info", Reply::ok(Json{{"user_id", test::kSelf}, {"nickname", "雾橙"}}));
    onebot.script("get_group_list",
                  Reply::ok(Json::array({Json{{"group_id", kGroup}, {"group_name", "测试群"}, {"member_count", 4}},
                                         Json{{"group_id", 200}, {"group_name", "二群"}, {"member_count", 8}}})));
    onebot.script("send_group_msg", Reply::ok(Json{{"message_id", 9}}));
    test::TempDir dir;
    ASSERT_TRUE(test::copyProgram(ORVINEX_BINARY, dir.path()));
    const uint16_t port = test::freePort();
    dir.write("accounts.json", test::oneAccount(onebot.url(), {{"web_port", port}, {"web_pass", kPassword}}).dump());
    test::ChildProgram program(dir / "orvinex", dir / "program.out", dir / "program.err");
    ASSERT_TRUE(program.started());
    auto dump = [&] { return "---- program output ----\n" + dir.read("program.out") + dir.read("program.err"); };
    ASSERT_TRUE(onebot.waitForCall("get_group_list", kWait)) << dump();
    ASSERT_TRUE(test::waitForPanel(port, kWait)) << dump();

    auto browse = [&](const std::string& phase, int width, int height, bool mobile, const std::string& names = "") {
        const std::string env = fmt::format(
            "PANEL_URL='http://127.0.0.1:{}/' PANEL_PASS='{}' OUT_DIR='{}' PHASE='{}' GROUP='{}' WIDTH={} "
            "HEIGHT={} MOBILE={} NAMES='{}'",
            port, kPassword, test::outputDir().string(), phase, kGroup, width, height, mobile ? 1 : 0, names);
        return test::runBrowserScript("groups_browser.mjs", env, dir / ("browser-" + phase + ".log"));
    };

    ASSERT_TRUE(browse("edit", 390, 844, true)) << dump();

    // What the page turned on is in the group's file already.
    const fs::path file = dir / "雾橙数据" / "测试" / "群数据" / "100.json";
    Json saved;
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(file); }, kWait)) << dump();
    saved = Json::parse(dir.read("雾橙数据/测试/群数据/100.json"));
    EXPECT_EQ(saved["script_on"], true);
    EXPECT_EQ(saved["recall_notice_on"], true);
    EXPECT_EQ(saved["detect_on"], true);
    EXPECT_EQ(saved["fuzzy"], (Json{"违规广告"})) << saved.dump();
    EXPECT_EQ(saved["blacklist"], (Json{424242}));
    EXPECT_EQ(saved["qa_fuzzy"], (Json::array({Json{{"q", "几点开会"}, {"a", "晚上八点"}}})));
    EXPECT_EQ(saved["sched_tasks"][0]["text"], "早安");
    EXPECT_EQ(saved["raid_on"], true);
    EXPECT_EQ(saved["raid_joins"], 5);
    EXPECT_EQ(saved["loop_tasks"][0]["interval"], 600) << "10 minutes, kept in seconds";
    EXPECT_EQ(saved["ladder_on"], true);
    EXPECT_EQ(saved["sandbox_on"], true);
    EXPECT_EQ(saved["flood_on"], false);
    EXPECT_EQ(saved["flood_msgs"], 12);
    EXPECT_NE(dir.read("program.out").find("群 100 远程面板修改设置 recall_notice_on"), std::string::npos) << dump();

    // The copy reached the other group's file: the chosen feature and list, nothing else.
    Json copied = Json::parse(dir.read("雾橙数据/测试/群数据/200.json"));
    EXPECT_EQ(copied["detect_on"], true);
    EXPECT_EQ(copied["fuzzy"], (Json{"违规广告"}));
    EXPECT_EQ(copied["recall_notice_on"], false);
    EXPECT_EQ(copied["blacklist"], Json::array());

    // The chat command answers the switch as on.
    onebot.pushEvent(test::EngineHarness::messageEvent(kGroup, test::kMaster, "开撤回提示", "member", 801));
    auto reply = onebot.waitForCall("send_group_msg", kWait);
    ASSERT_TRUE(reply) << dump();
    EXPECT_EQ(test::EngineHarness::textOf(reply->params["message"]), "撤回提示当前已开");

    // Members speak; then one posts the word the page added, and it is recalled.
    struct Member {
        int64_t id;
        const char* name;
        int messages;
    };
    const Member members[] = {{30001, "小美", 4}, {30002, "阿强", 2}, {30003, "路人甲", 1}};
    int64_t id = 900;
    for (const auto& m : members)
        for (int i = 0; i < m.messages; ++i) {
            Json e = test::EngineHarness::messageEvent(kGroup, m.id, "大家好", "member", ++id);
            e["sender"]["nickname"] = m.name;
            e["sender"]["card"] = m.name;
            onebot.pushEvent(e);
        }
    onebot.pushEvent(test::EngineHarness::messageEvent(kGroup, 30004, "快来看违规广告", "member", 999));
    auto recalled = onebot.waitForCall("delete_msg", kWait);
    ASSERT_TRUE(recalled) << dump();
    EXPECT_EQ(recalled->params["message_id"], 999);

    EXPECT_TRUE(browse("rank", 390, 844, true, "小美,阿强,路人甲")) << dump();
    EXPECT_TRUE(browse("rank", 1280, 800, false, "小美,阿强,路人甲")) << dump();
    EXPECT_TRUE(fs::exists(test::outputDir() / "web-groups-rank-phone.png"));
    EXPECT_TRUE(fs::exists(test::outputDir() / "web-groups-rank-desktop.png"));

    // A manager mutes a member in the chat; the undo button of the page unmutes them.
    onebot.pushEvent(test::EngineHarness::messageEvent(kGroup, test::kMaster, "禁言@30001 10", "member", 1001));
    auto muted = onebot.waitForCall("set_group_ban", kWait);
    ASSERT_TRUE(muted) << dump();
    EXPECT_EQ(muted->params["duration"], 600);
    EXPECT_TRUE(browse("undo", 390, 844, true)) << dump();
    auto unmuted = onebot.waitForCall("set_group_ban", kWait, 1);
    ASSERT_TRUE(unmuted) << dump();
    EXPECT_EQ(unmuted->params["user_id"], 30001);
    EXPECT_EQ(unmuted->params["duration"], 0);
    EXPECT_TRUE(fs::exists(test::outputDir() / "web-groups-actions-phone.png"));

    // A recall the peer refuses, then the page stays open while the chat changes the group.
    onebot.script("delete_msg", Reply::failed(1200, "Recall failed"));
    onebot.pushEvent(test::EngineHarness::messageEvent(kGroup, 30004, "又来违规广告", "member", 1002));
    ASSERT_TRUE(onebot.waitForCall("delete_msg", kWait, 1)) << dump();
    const fs::path liveLog = dir / "browser-live.log";
    auto live = std::async(std::launch::async, [&] { return browse("live", 390, 844, true); });
    ASSERT_TRUE(test::waitUntil([&] { return dir.read("browser-live.log").find("waiting for the chat") != std::string::npos; },
                                30s))
        << dir.read("browser-live.log");
    const std::size_t sends = onebot.calls("send_group_msg").size();
    onebot.pushEvent(test::EngineHarness::messageEvent(kGroup, test::kMaster, "关词汇检测", "member", 1003));
    onebot.pushEvent(test::EngineHarness::messageEvent(kGroup, test::kMaster, "加模糊词聊天加的词", "member", 1004));
    onebot.pushEvent(test::EngineHarness::messageEvent(kGroup, test::kMaster, "禁言@30002 5", "member", 1005));
    EXPECT_TRUE(onebot.waitForCall("send_group_msg", kWait, sends + 2)) << dump();
    EXPECT_TRUE(live.get()) << dump();
    saved = Json::parse(dir.read("雾橙数据/测试/群数据/100.json"));
    EXPECT_EQ(saved["detect_on"], false);
    EXPECT_EQ(saved["notice_on"], true);
    EXPECT_EQ(saved["fuzzy"].size(), 3002u);
}

}  // namespace
}  // namespace orvinex::web
