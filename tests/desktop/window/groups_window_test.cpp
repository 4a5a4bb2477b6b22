// The 群组 view in the real window (WebKitGTK under a virtual X server) on a real App and the
// fake OneBot server: a switch turned on in the page is in the group file and answered as on
// by the chat command, a word added in the page is caught in the group, the black list shows
// names, and the ranking chart names the members who spoke.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/app.hpp"
#include "app/window_run.hpp"
#include "app/group_ops.hpp"
#include "core/group_store.hpp"
#include "desktop/window/window_page.hpp"
#include "support/engine_harness.hpp"
#include "support/fake_onebot.hpp"
#include "support/temp_dir.hpp"

namespace orvinex::app {
namespace {

using test::FakeOneBot;
using test::Reply;

constexpr int64_t kGroup = 100;

// The fake peer of the window's tests: the bot in one group, "窗口测试群".
void inOneGroup(FakeOneBot& server) {
    server.script("get_login_info", Reply::ok(Json{{"user_id", test::kSelf}, {"nickname", "雾橙"}}));
    server.script("get_group_list",
                  Reply::ok(Json::array({Json{{"group_id", kGroup}, {"group_name", "窗口测试群"}, {"member_count", 5}}})));
}

TEST(DesktopGroups, TheGroupViewSetsUpAGroupThroughTheWindow) {
    auto loaded = platform::DesktopShell::load(ORVINEX_DESKTOP_MODULE);
    ASSERT_TRUE(loaded) << loaded.error().message();
    platform::DesktopShell& shell = **loaded;

    FakeOneBot server("tok");
    inOneGroup(server);
    server.script("send_group_msg", Reply::ok(Json{{"message_id", 7}}));
    // Names beside the lists: a member's from the member list, a black-listed stranger's
    // from the stranger query.
    server.script("get_group_member_list",
                  Reply::ok(Json::array({Json{{"user_id", 515151}, {"card", ""}, {"nickname", "授权的人"}, {"role", "member"}}})));
    server.script("get_stranger_info", Reply::ok(Json{{"user_id", 424242}, {"nickname", "捣乱的人"}}));
    test::TempDir dir;
    dir.write("accounts.json", Json{{"accounts", Json::array({Json{{"name", "主号"},
                                                                    {"ws_url", server.url()},
                                                                    {"token", "tok"},
                                                                    {"masters", Json::array({test::kMaster})}}})},
                                    {"active", "主号"}}
                                   .dump());
    dir.write("雾橙数据/主号/群数据/100.json", R"({"script_on": true, "stats_on": true, "blacklist": [424242], "extra_perms": [515151]})");
    AppOptions o;
    o.baseDir = dir.path();
    App app(o);

    driveWindow(app, shell, [&](Page& page) {
        ASSERT_TRUE(page.until("document.querySelectorAll('#acc-body tr[data-name]').length==1"));
        ASSERT_TRUE(app.bot()->link().ConnectBot().success);
        ASSERT_TRUE(test::waitUntil([&] { return app.bot() && app.bot()->actions().joinedGroups().size() == 1; }, 10s));

        // Members speak before the view is opened.
        struct Member {
            int64_t id;
            const char* name;
            int messages;
        };
        const Member members[] = {{30001, "小美", 3}, {30002, "阿强", 2}};
        int64_t id = 700;
        for (const auto& m : members)
            for (int i = 0; i < m.messages; ++i) {
                Json e = test::EngineHarness::messageEvent(kGroup, m.id, "早上好", "member", ++id);
                e["sender"]["card"] = m.name;
                server.pushEvent(e);
            }
        GroupOps ops(app);
        ASSERT_TRUE(test::waitUntil([&] { return ops.GroupStats(kGroup)["stats"]["today"].size() == 2; }, 10s));

        page.click(".nav-btn[data-view=\"groups\"]");
        const std::string row = "#groups-view .gv-group[data-group=\"100\"]";
        ASSERT_TRUE(page.until("document.querySelector('" + row + " .gv-group-name')&&"
                               "document.querySelector('" + row + " .gv-group-name').textContent=='窗口测试群'"));
        EXPECT_EQ(page.text(row + " .gv-badge"), "雾橙已开");
        EXPECT_TRUE(screenshot(page, "desktop-groups-list.png"));

        page.click(row);
        const std::string notice = "#groups-view .gv-setting[data-key=\"recall_notice_on\"] input";
        ASSERT_TRUE(page.until("document.querySelector('" + notice + "')!==null"));
        EXPECT_EQ(page.run("document.querySelector('" + notice + "').checked"), false);
        page.click(notice);
        ASSERT_TRUE(page.until("document.querySelector('#groups-view .gv-msg').textContent=='已保存'"));
        EXPECT_EQ(Json::parse(dir.read("雾橙数据/主号/群数据/100.json"))["recall_notice_on"], true);
        EXPECT_TRUE(test::waitUntil(
            [&] {
                for (const auto& e : app.log().Snapshot())
                    if (e.text == "[指令] 群 100 桌面窗口修改设置 recall_notice_on") return true;
                return false;
            },
            5s));
        server.pushEvent(test::EngineHarness::messageEvent(kGroup, test::kMaster, "开撤回提示", "member", 801));
        auto reply = server.waitForCall("send_group_msg", 10s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(test::EngineHarness::textOf(reply->params["message"]), "撤回提示当前已开");

        // Names beside the black list's numbers.
        EXPECT_TRUE(page.until("Array.prototype.some.call(document.querySelectorAll("
                               "'#groups-view .gv-editor[data-list=\"blacklist\"] .gv-item'),function(e){"
                               "return e.textContent.indexOf('捣乱的人（424242）')==0;})"));
        EXPECT_TRUE(page.until("Array.prototype.some.call(document.querySelectorAll("
                               "'#groups-view .gv-editor[data-list=\"extra_perms\"] .gv-item'),function(e){"
                               "return e.textContent.indexOf('授权的人（515151）')==0;})"));

        // A word added in the page is caught in the group.
        page.click("#groups-view .gv-setting[data-key=\"detect_on\"] input");
        ASSERT_TRUE(test::waitUntil([&] { return app.groups()->find(kGroup)->detect_on; }, 10s));
        page.run("var f=document.querySelector('#groups-view .gv-editor[data-list=\"fuzzy\"] .gv-add input');"
                 "f.value='窗口违禁词';f.nextSibling.click();1");
        ASSERT_TRUE(page.until("document.querySelector('#groups-view .gv-editor[data-list=\"fuzzy\"] .gv-item')!==null"));
        EXPECT_EQ(app.groups()->find(kGroup)->fuzzy, std::vector<std::string>{"窗口违禁词"});
        server.pushEvent(test::EngineHarness::messageEvent(kGroup, 30009, "这是窗口违禁词啊", "member", 990));
        auto recalled = server.waitForCall("delete_msg", 10s);
        ASSERT_TRUE(recalled);
        EXPECT_EQ(recalled->params["message_id"], 990);
        EXPECT_TRUE(screenshot(page, "desktop-groups-page.png"));

        // The ranking chart names the members who spoke, the most active first.
        ASSERT_TRUE(page.until("document.querySelectorAll('#gv-rank text.gv-bar-name').length>=2"));
        EXPECT_EQ(page.text("#gv-rank text.gv-bar-name"), "小美");
        EXPECT_TRUE(page.until("Array.prototype.some.call(document.querySelectorAll('#gv-rank text.gv-bar-name'),"
                               "function(e){return e.textContent=='阿强';})"));
        page.run("document.getElementById('gv-rank').scrollIntoView();1");
        EXPECT_TRUE(screenshot(page, "desktop-groups-rank.png"));

        // The reply mode is a choice of its menu's words; the smallest window keeps the view usable.
        page.run("var s=document.querySelector('#groups-view .gv-setting[data-key=\"reply_mode\"] select');"
                 "s.value='quote';s.dispatchEvent(new Event('change'));1");
        EXPECT_TRUE(test::waitUntil([&] { return app.groups()->find(kGroup)->reply_mode == "quote"; }, 10s));
        shell.resize(760, 540);
        EXPECT_TRUE(page.until("window.innerWidth<=760"));
        page.run("document.getElementById('gv-switches').scrollIntoView();1");
        EXPECT_TRUE(screenshot(page, "desktop-groups-760x540.png"));
    });
    app.shutdown();
}

// The window opened on a group (as the demo opens it): the 群组 view shows that group at once.
TEST(DesktopGroups, AWindowOpenedOnAGroupShowsItsView) {
    auto loaded = platform::DesktopShell::load(ORVINEX_DESKTOP_MODULE);
    ASSERT_TRUE(loaded) << loaded.error().message();
    platform::DesktopShell& shell = **loaded;
    FakeOneBot server("tok");
    inOneGroup(server);
    test::TempDir dir;
    dir.write("accounts.json", Json{{"accounts", Json::array({Json{{"name", "主号"}, {"ws_url", server.url()}, {"token", "tok"}}})},
                                    {"active", "主号"}}
                                   .dump());
    dir.write("雾橙数据/主号/群数据/100.json", R"({"script_on": true, "raid_on": true})");
    AppOptions o;
    o.baseDir = dir.path();
    App app(o);
    DesktopHooks hooks;
    hooks.view = "groups/100";
    // The link comes up after the page asked: the view waits for the group list to hold it.
    hooks.started = [&] { app.bot()->link().ConnectBot(); };
    driveWindow(
        app, shell,
        [&](Page& page) {
            ASSERT_TRUE(page.until("document.querySelector('#groups-view .gv-title')&&"
                                   "document.querySelector('#groups-view .gv-title').textContent=='窗口测试群（100）'"));
            EXPECT_EQ(page.run("document.querySelector('.nav-btn.active').getAttribute('data-view')"), "groups");
            ASSERT_TRUE(page.until("document.querySelector('#gv-raid .gv-setting[data-key=\"raid_on\"] input')!==null"));
            EXPECT_EQ(page.run("document.querySelector('#gv-raid .gv-setting[data-key=\"raid_on\"] input').checked"), true);
            EXPECT_TRUE(screenshot(page, "desktop-groups-opened-on-group.png"));
        },
        hooks);
    app.shutdown();
}

}  // namespace
}  // namespace orvinex::app
