/*
 * Checks the commands that mention group members: the admins, everyone, the owner, the whole group
 * or a kept list. The fake OneBot server is scripted with a member list, the engine works out whom
 * to mention, and the tests compare the raw message of the send. The server's answers must be
 * scripted before the command that asks for them.
 */
#include "engage/summon.hpp"

#include <gtest/gtest.h>

#include "support/engine_harness.hpp"

namespace orvinex::engage {
namespace {

using namespace std::chrono_literals;
using core::GroupCfg;
using test::EngineHarness;
using test::FakeOneBot;
using test::kSelf;
using test::Reply;

constexpr int64_t kGroup = 100;
constexpr int64_t kOwner = 20001;
constexpr int64_t kAdmin = 20002;
constexpr int64_t kMember = 20003;

// Written out as wire JSON, not built with the onebot helpers, so the checks cover the serialised
// form too. The qq number goes out as a string.
Json at(int64_t qq) { return Json{{"type", "at"}, {"data", {{"qq", std::to_string(qq)}}}}; }
Json text(const std::string& t) { return Json{{"type", "text"}, {"data", {{"text", t}}}}; }

// The recorded member list (owner 1570000001, admin 1932200417, member 2154433001) with the
// bot itself as a second admin.
Reply memberList() {
    Reply r = Reply::fixture("response-get_group_member_list.json");
    r.data.push_back(Json{{"group_id", kGroup}, {"user_id", kSelf}, {"card", ""}, {"role", "admin"}, {"nickname", "雾橙"}});
    return r;
}

TEST(SummonSegs, OneMentionPerNumberThenTheText) {
    // The 0 names nobody and is skipped. The text gets one leading blank to part it from the last
    // mention, and an empty text adds no segment at all.
    EXPECT_EQ(summonSegs({1, 0, 2}, "开会"),
              (onebot::Message{onebot::atSeg(1), onebot::atSeg(2), onebot::textSeg(" 开会")}));
    EXPECT_EQ(summonSegs({3}, ""), (onebot::Message{onebot::atSeg(3)}));
}

TEST(Summon, ListCommandsWorkWithTheSystemOff) {
    EngineHarness h;
    h.switchOn(kGroup);
    // Two additions and one deletion leave 30002, so clearing reports 1. Both @30001 and a bare
    // number are accepted.
    h.expectReplies(kGroup, {
        {kMember, "member", "查看召唤成员", "召唤成员列表为空\n添加：添加召唤成员@x（支持直接填 QQ 号）"},
        {kMember, "member", "添加召唤成员@30001", "权限不足：需要群主/管理员/授权成员身份"},
        {kAdmin, "admin", "添加召唤成员@30001", "已添加召唤成员 30001（共 1 个）"},
        {kAdmin, "admin", "添加召唤成员 30001", "30001 已在召唤成员列表"},
        {kAdmin, "admin", "添加召唤成员 30002", "已添加召唤成员 30002（共 2 个）"},
        {kMember, "member", "查看召唤成员", "召唤成员（共 2 个）\n1. 30001\n2. 30002"},
        {kAdmin, "admin", "删除召唤成员@30001", "已删除召唤成员 30001（剩余 1 个）"},
        {kAdmin, "admin", "删除召唤成员@30001", "30001 不在召唤成员列表"},
        {kMember, "member", "召唤群主", "召唤系统未开启\n群主可发送「开召唤系统」开启"},
        {kAdmin, "admin", "开召唤系统", "权限不足：需要群主或全局主人身份"},
        {kOwner, "owner", "开召唤系统", "已开召唤系统"},
        {kOwner, "owner", "开召唤系统", "召唤系统当前已开"},
        {kMember, "member", "召唤成员 开会", "权限不足：需要群主/管理员/授权成员身份"},
        {kAdmin, "admin", "清空召唤成员", "已清空召唤成员（原 1 个）"},
        {kAdmin, "admin", "召唤成员 开会", "召唤成员列表为空\n添加：添加召唤成员@x"},
    });
    h.say(kGroup, kAdmin, "添加召唤成员 abc", "admin");
    EXPECT_TRUE(h.noMoreSends());
}

TEST(Summon, AdminsEveryoneOwnerAndTheWholeGroup) {
    EngineHarness h;
    h.switchOn(kGroup, [](GroupCfg& g) { g.summon_on = true; });
    h.server().script("get_group_member_list", memberList());
    h.server().script("get_group_info", Reply::fixture("response-get_group_info.json"));  // no owner_id, as NapCat

    h.say(kGroup, kAdmin, "召唤管理 开会了", "admin");
    auto admins = h.nextSend();
    ASSERT_TRUE(admins);
    // Of the two admins in the list the bot itself is left out, and the owner isn't counted as an
    // admin.
    EXPECT_EQ(admins->params["message"], Json::array({at(1932200417), text(" 开会了")}));

    h.say(kGroup, kAdmin, "逐个艾特", "admin");
    auto everyone = h.nextSend();
    ASSERT_TRUE(everyone);
    EXPECT_EQ(everyone->params["message"], Json::array({at(1570000001), at(1932200417), at(2154433001)}));

    h.say(kGroup, kMember, "召唤群主 在吗", "member");
    auto owner = h.nextSend();
    ASSERT_TRUE(owner);
    // The group info names no owner, so the owner has to be found by role in the member list.
    EXPECT_EQ(owner->params["message"], Json::array({at(1570000001), text(" 在吗")}));

    h.say(kGroup, kAdmin, "艾特全体 通知", "admin");
    auto all = h.nextSend();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->params["message"],
              Json::array({Json{{"type", "at"}, {"data", {{"qq", "all"}}}}, text(" 通知")}));
}

TEST(Summon, MembersWhoLeftAreNamedAndFailuresReported) {
    EngineHarness h;
    h.switchOn(kGroup, [](GroupCfg& g) {
        g.summon_on = true;
        g.summon_list = {2154433001, 30009};
    });
    h.server().script("get_group_member_list", memberList());
    h.say(kGroup, kAdmin, "召唤成员 集合", "admin");
    auto summon = h.nextSend();
    ASSERT_TRUE(summon);
    // 2154433001 is in the scripted list and 30009 is not, so the mention goes to the first and
    // the second is named in a separate reply.
    EXPECT_EQ(summon->params["message"], Json::array({at(2154433001), text(" 集合")}));
    EXPECT_EQ(h.nextReplyText(), "以下召唤成员已不在本群，未能召唤：30009\n可发送「删除召唤成员 QQ号」移除");

    // No member list: everyone fetched fails clearly, and a refused mention is reported.
    h.server().script("get_group_member_list", Reply::failed(1200, "timeout"));
    h.say(kGroup, kAdmin, "召唤管理", "admin");
    EXPECT_EQ(h.nextReplyText(), "获取成员列表失败");
    // Refuses one send only, so that the report about it can get through. Without a member list
    // the summon list is used as it stands, which is why the mention is still attempted.
    h.server().scriptOnce("send_group_msg", Reply::failed(1200, "消息发送失败"));
    h.say(kGroup, kAdmin, "召唤成员", "admin");
    h.nextSend();  // the refused mention
    EXPECT_EQ(h.nextReplyText(), "召唤消息发送失败：retcode=1200 消息发送失败");
}

}  // namespace
}  // namespace orvinex::engage
