#include "moderation/recall.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/engine_harness.hpp"
#include "support/images.hpp"
#include "support/wait.hpp"

namespace orvinex::moderation {
namespace {

using core::GroupCfg;
using test::EngineHarness;
using test::kMaster;

constexpr int64_t kGroup = 100;
constexpr int64_t kMember = 20003;

TEST(RecallPatterns, Links) {
    const std::pair<const char*, bool> cases[] = {
        {"看看 example.community", true}, {"访问 百度.com", true}, {"版本1.2", false},
        {"HTTPS://X", true},               {"www.a", true},        {"go to abc.XYZ/path?q=1", true},
        {"http://", false},                {"a.b.c", false},       {"邮箱 a@b.cn", true},
        {"普通聊天。", false},
    };
    for (const auto& [text, link] : cases) EXPECT_EQ(hasLink(text), link) << text;
}

TEST(RecallPatterns, DigitRuns) {
    EXPECT_TRUE(hasDigitRun("加我qq123456", 6));
    EXPECT_FALSE(hasDigitRun("12345", 6));
    EXPECT_FALSE(hasDigitRun("123 456 789", 6));
    EXPECT_TRUE(hasDigitRun("12345678", 8));
    EXPECT_FALSE(hasDigitRun("１２３４５６", 6));  // full-width digits are not ASCII digits
}

TEST(RecallPatterns, GroupShareCards) {
    const std::pair<std::string, bool> cases[] = {
        {R"({"app":"com.tencent.qun_share","view":"contact"})", true},  // share markers win over contact
        {R"({"app":"com.tencent.qun.share","view":"contact"})", false},  // only a quoted "qun.share" is one
        {R"({"app":"com.tencent.troopsharecard","view":"contact","meta":{"contact":{}}})", false},
        {R"({"app":"com.tencent.structmsg","view":"news","meta":{"group":{"name":"x"}}})", true},
        {R"({"app":"com.tencent.music.lua","view":"music","meta":{"music":{},"group_id":1}})", false},
        {R"({"app":"com.tencent.map","view":"LocationShare","meta":{"location":{}},"group_id":1})", false},
        {R"({"app":"x","view":"y","meta":{"news":{"title":"join_group"}}})", true},
        {R"({"app":"x","view":"news","meta":{"news":{"title":"hello"}}})", false},
        {"这是群名片", true},
        {"  ", false},
        {"not json but \"group_name\" inside", true},
    };
    for (const auto& [card, share] : cases) EXPECT_EQ(isGroupShareCard(card), share) << card;
}

Json eventWith(int64_t user, const std::string& role, Json segments, int64_t id) {
    auto e = EngineHarness::messageEvent(kGroup, user, "", role, id);
    e["message"] = std::move(segments);
    return e;
}

TEST(Recall, LinkIsRecalledMutedAndAnnounced) {
    EngineHarness h;
    h.switchOn(kGroup, [](GroupCfg& g) {
        g.recall_link_on = true;
        g.recall_num_on = true;
        g.recall_notice_on = true;
        g.recall_action = " 撤回禁言 ";
        g.recall_ban_secs = 0;  // counts as 600
    });
    int64_t id = h.say(kGroup, kMember, "快来 www.example.com 领取");
    auto del = h.server().waitForCall("delete_msg");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->params["message_id"], id);
    auto ban = h.server().waitForCall("set_group_ban");
    ASSERT_TRUE(ban);
    EXPECT_EQ(ban->params["duration"], 600);
    auto notice = h.nextSend();
    ASSERT_TRUE(notice);
    const Json& m = notice->params["message"];
    EXPECT_EQ(m[0]["data"]["text"], "撤回系统提示\n检测到链接\n");
    EXPECT_EQ(m[1]["data"]["qq"], std::to_string(kMember));
    EXPECT_EQ(m[2]["data"]["text"], "\n已自动撤回并禁言 10分0秒");
    // The recall is counted when its answer is handled, which may come after the notice.
    EXPECT_TRUE(test::waitUntil([&] { return h.bot().stats().snapshot().recalled == 1; }, std::chrono::seconds(5)))
        << h.bot().stats().snapshot().recalled << " recalls counted";
    EXPECT_TRUE(h.logged("[群事件] 撤回系统拦截链接 群 100 用户 20003 处置 撤回禁言"));

    h.say(kGroup, kMember, "加我qq123456");
    EXPECT_TRUE(h.waitLogged("撤回系统拦截6位以上号码"));
}

TEST(Recall, ExemptSendersAndOtherKinds) {
    EngineHarness h;
    h.switchOn(kGroup, [](GroupCfg& g) {
        g.recall_link_on = true;
        g.recall_merge_on = true;
        g.recall_card_on = true;
        g.whitelist = {30003};
        g.perm_on = true;
        g.extra_perms = {30004};
    });
    h.say(kGroup, 30003, "www.a.com");
    h.say(kGroup, 30004, "www.a.com");
    h.say(kGroup, 30005, "www.a.com", "admin");
    h.say(kGroup, kMaster, "www.a.com");
    EXPECT_EQ(h.callsSoFar("delete_msg"), 0u);

    h.push(eventWith(kMember, "member", Json::array({{{"type", "forward"}, {"data", {{"id", "abc"}}}}}), 7001));
    EXPECT_TRUE(h.waitLogged("撤回系统拦截合并转发消息"));
    h.push(eventWith(kMember, "member",
                     Json::array({{{"type", "json"},
                                   {"data", {{"data", R"({"app":"x","view":"news","meta":{"group":{}}})"}}}}}),
                     7002));
    EXPECT_TRUE(h.waitLogged("撤回系统拦截群分享卡片"));
    // A recalled message stops the pipeline: the menu word is not answered.
    h.say(kGroup, kMember, "雾橙菜单 www.b.com");
    EXPECT_TRUE(h.noMoreSends());
}

TEST(Recall, QrOnlyLeavesLinksAloneAndStartsTheImageCheck) {
    EngineHarness h;
    h.switchOn(kGroup, [](GroupCfg& g) { g.recall_qr_on = true; });
    h.say(kGroup, kMember, "www.a.com 123456789");
    // The background check asks the OneBot side for each image first (by url, else file).
    h.push(eventWith(kMember, "member",
                     Json::array({{{"type", "image"}, {"data", {{"file", "a.jpg"}, {"url", "http://127.0.0.1:9/a.jpg"}}}},
                                  {{"type", "image"}, {"data", {{"file", "b.jpg"}}}}}),
                     7003));
    ASSERT_TRUE(h.server().waitForCall("get_image", std::chrono::seconds(5), 1));
    std::vector<std::string> refs;
    for (const auto& c : h.server().calls("get_image")) refs.push_back(c.params["file"]);
    std::sort(refs.begin(), refs.end());  // two checks run side by side
    EXPECT_EQ(refs, (std::vector<std::string>{"b.jpg", "http://127.0.0.1:9/a.jpg"}));
    EXPECT_TRUE(h.server().calls("delete_msg").empty());
}

TEST(RecallCommands, OwnerConversation) {
    EngineHarness h;
    h.switchOn(kGroup);
    h.say(kGroup, kMember, "开链接撤回");
    EXPECT_EQ(h.nextReplyText(), "权限不足：需要群主或全局主人身份");
    const std::pair<std::string, std::string> steps[] = {
        {"开链接撤回", "已开启链接撤回"},
        {"开链接撤回", "链接撤回当前已开"},
        {"关二维码撤回", "二维码撤回当前已关"},
        {"设置号码位数3", "用法：设置号码位数x（4-15，消息中出现该位数及以上连续数字将触发处理）"},
        {"设置号码位数16", "用法：设置号码位数x（4-15，消息中出现该位数及以上连续数字将触发处理）"},
        {"设置号码位数8", "已设置号码位数：8 位\n消息中出现 8 位及以上连续数字将触发撤回"},
        {"设置撤回禁言10分钟",
         "撤回禁言时长已设置为 10分0秒（当前撤回操作为：撤回，如需启用请发送：设置撤回操作撤回禁言）"},
        {"设置撤回操作撤回禁言", "撤回操作已设置为：撤回+禁言（时长 10分0秒，可用 设置撤回禁言x 修改）"},
        {"设置撤回禁言600", "撤回禁言时长已设置为 10分0秒"},
        {"设置撤回操作乱写", "用法：设置撤回操作xx\nxx 支持：撤回 / 撤回禁言 / 撤回踢出"},
        {"设置撤回操作撤回踢出", "撤回操作已设置为：撤回+踢出"},
    };
    for (const auto& [command, reply] : steps) {
        h.say(kGroup, 20001, command, "owner");
        EXPECT_EQ(h.nextReplyText(), reply) << command;
    }
    auto g = h.groups().find(kGroup);
    EXPECT_TRUE(g->recall_link_on);
    EXPECT_EQ(g->num_digits, 8);
    EXPECT_EQ(g->recall_ban_secs, 600);
    EXPECT_EQ(g->recall_action, "撤回踢出");
}

}  // namespace
}  // namespace orvinex::moderation

namespace orvinex::moderation {
namespace {

TEST(Recall, QrCodeImageIsRecalledFromTheBackground) {
    EngineHarness h;
    h.switchOn(kGroup, [](GroupCfg& g) {
        g.recall_qr_on = true;
        g.recall_notice_on = true;
    });
    auto png = h.dir().write("qr.png", test::encodePng(test::qrCode("https://example.com/join")));
    auto plain = h.dir().write("plain.png", test::encodePng(test::photoLike(200, 200)));
    h.server().script("get_image", test::Responder([&](const test::ApiCall& c) {
        return test::Reply::ok(Json{{"file", c.params["file"] == "qr.png" ? png.string() : plain.string()}});
    }));
    h.push(eventWith(kMember, "member", Json::array({{{"type", "image"}, {"data", {{"file", "plain.png"}}}}}), 8001));
    int64_t id = 8002;
    h.push(eventWith(kMember, "member", Json::array({{{"type", "image"}, {"data", {{"file", "qr.png"}}}}}), id));
    auto del = h.server().waitForCall("delete_msg", std::chrono::seconds(10));
    ASSERT_TRUE(del);
    EXPECT_EQ(del->params["message_id"], id);
    EXPECT_EQ(h.nextReplyText(std::chrono::seconds(10)), "撤回系统提示\n检测到二维码图片\n\n已自动撤回");
    EXPECT_EQ(h.callsSoFar("delete_msg"), 1u);  // the plain picture stays (both checks have ended)
}

}  // namespace
}  // namespace orvinex::moderation
