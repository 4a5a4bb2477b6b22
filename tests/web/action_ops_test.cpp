// The action record on both front-ends: the panel's calls behind its login and request
// check, and the window's named operations, on the real engine.

#include "app/action_ops.hpp"

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "support/engine_harness.hpp"
#include "support/free_port.hpp"
#include "web/panel_client.hpp"

namespace orvinex::app {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;

constexpr int64_t kGroup = 100;
constexpr int64_t kAdmin = 20002;

void twoMutes(EngineHarness& h) {
    h.switchOn(kGroup);
    h.say(kGroup, kAdmin, "禁言@555 10", "admin");
    h.nextReplyText();
    h.say(kGroup, kAdmin, "踢@556", "admin");
    h.nextReplyText();
    ASSERT_TRUE(test::waitUntil([&] { return h.bot().quiet(); }, 5s));
}

TEST(ActionOps, ThePanelPagesTheRecordAndUndoesBehindItsLogin) {
    EngineHarness h;
    twoMutes(h);
    const uint16_t port = test::freePort();
    ASSERT_TRUE(h.app().webStart(port, "pw"));
    test::PanelClient c(port);
    EXPECT_EQ(c.get("/api/groups/100/actions").status, 401);
    ASSERT_EQ(c.login("pw")["ok"], true);

    Json page = c.get("/api/groups/100/actions?limit=1").json();
    ASSERT_EQ(page["ok"], true);
    ASSERT_EQ(page["entries"].size(), 1u);
    const Json& kick = page["entries"][0];
    EXPECT_EQ(kick["n"], 2);
    EXPECT_EQ(kick["kind"], "kick");
    EXPECT_EQ(kick["kind_text"], "踢出");
    EXPECT_EQ(kick["group"], kGroup);
    EXPECT_EQ(kick["target"], 556);
    EXPECT_EQ(kick["reason"], "指令「踢@556」，由 用户20002（20002）");
    EXPECT_EQ(kick["result"], "ok");
    EXPECT_EQ(kick["outcome"], "done");
    EXPECT_EQ(kick["outcome_text"], "已完成");
    EXPECT_EQ(kick["undone"], false);
    EXPECT_EQ(kick["undoable"], false);
    EXPECT_EQ(kick["time"].get<std::string>().size(), 19u);
    EXPECT_EQ(page["more"], true);
    Json older = c.get("/api/groups/100/actions?before=2&limit=5").json();
    ASSERT_EQ(older["entries"].size(), 1u);
    EXPECT_EQ(older["entries"][0]["kind"], "mute");
    EXPECT_EQ(older["entries"][0]["value"], "600");
    EXPECT_EQ(older["entries"][0]["undoable"], true);
    EXPECT_EQ(older["more"], false);

    // An undo is a POST from the page's own script only.
    EXPECT_EQ(c.request("POST", "/api/groups/100/actions/1/undo").status, 403);
    EXPECT_EQ(c.post("/api/groups/100/actions/1/undo", Json::object()).json(),
              (Json{{"ok", true}, {"message", "已撤销操作1：已解除 555 的禁言"}}));
    EXPECT_EQ(c.post("/api/groups/100/actions/1/undo", Json::object()).json(),
              (Json{{"ok", false}, {"message", "操作1已撤销"}}));
    EXPECT_EQ(c.post("/api/groups/100/actions/2/undo", Json::object()).json()["message"],
              "操作2无法撤销（踢出无法撤销，成员需重新申请入群）");
    EXPECT_EQ(c.post("/api/groups/999/actions/1/undo", Json::object()).json()["message"], "操作1不存在");
    EXPECT_EQ(c.get("/api/groups/100/actions/1/undo").status, 405);
    EXPECT_EQ(c.get("/api/groups/100/actions?before=x").status, 400);
    EXPECT_EQ(c.get("/api/groups/100/actions?limit=-1").status, 400);
    EXPECT_EQ(c.get("/api/groups/abc/actions").status, 404);  // not a call: the page's 404
    Json all = c.get("/api/groups/100/actions").json();
    ASSERT_EQ(all["entries"].size(), 3u);
    EXPECT_EQ(all["entries"][0]["kind"], "unmute");
    EXPECT_EQ(all["entries"][2]["undone"], true);
}

TEST(ActionOps, TheWindowHasTheSameOperations) {
    EngineHarness h;
    twoMutes(h);
    const core::OpTable& ops = h.app().operations();
    auto call = [&](std::string_view name, const Json& args) { return ops.call(name, args, core::Caller::Window); };
    auto page = call("GroupActions", Json::array({kGroup, 0, 10}));
    ASSERT_TRUE(page);
    EXPECT_EQ((*page)["entries"].size(), 2u);
    auto undo = call("UndoAction", Json::array({kGroup, 1}));
    ASSERT_TRUE(undo);
    EXPECT_EQ((*undo)["message"], "已撤销操作1：已解除 555 的禁言");
    EXPECT_FALSE(call("UndoAction", Json::array({kGroup, "1"})));
    EXPECT_FALSE(call("GroupActions", Json::array({kGroup, 0})));
    EXPECT_EQ(groupActionsJson(nullptr, kGroup, 0, 10)["ok"], false);
}

}  // namespace
}  // namespace orvinex::app
