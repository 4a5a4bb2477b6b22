#include "moderation/action_cmds.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/engine_harness.hpp"

namespace orvinex::moderation {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using test::Reply;

constexpr int64_t kGroup = 100;
constexpr int64_t kOtherGroup = 200;
constexpr int64_t kAdmin = 20002;
constexpr int64_t kMember = 20004;

std::string hhmm(EngineHarness& h) { return h.clock().formatDateTime(h.clock().now()).substr(11, 5); }

void detectMute(core::GroupCfg& g) {
    g.detect_on = true;
    g.notice_on = false;
    g.punish_on = true;
    g.mode = "mute";
    g.mute_seconds = 600;
    g.fuzzy = {"广告"};
}

// Waits until the peer has answered every call the engine made (so their results are on record).
void settleCalls(EngineHarness& h) {
    ASSERT_TRUE(test::waitUntil([&] { return h.bot().quiet(); }, 5s));
}

TEST(ActionLog, KeywordMuteIsListedWithItsWordAndUndone) {
    EngineHarness h;
    h.switchOn(kGroup, detectMute);
    h.say(kGroup, kMember, "收广告位");
    ASSERT_TRUE(h.server().waitForCall("set_group_ban"));
    settleCalls(h);
    const std::string at = hhmm(h);

    h.say(kGroup, kAdmin, "查操作记录", "admin");
    EXPECT_EQ(h.nextReplyText(), "本群最近操作（共 2 条）\n2. " + at + " 禁言 用户20004（20004）（模糊词「广告」）\n1. " + at +
                                     " 撤回 用户20004（20004）（模糊词「广告」）");

    h.say(kGroup, kAdmin, "撤销操作2", "admin");
    EXPECT_EQ(h.nextReplyText(), "已撤销操作2：已解除 用户20004（20004） 的禁言");
    auto bans = h.server().calls("set_group_ban");
    ASSERT_EQ(bans.size(), 2u);
    EXPECT_EQ(bans[1].params, (Json{{"group_id", kGroup}, {"user_id", kMember}, {"duration", 0}}));

    // The undo is on record itself, and the same entry cannot be undone twice.
    settleCalls(h);
    h.say(kGroup, kAdmin, "撤销操作2", "admin");
    EXPECT_EQ(h.nextReplyText(), "操作2已撤销");
    h.say(kGroup, kAdmin, "查操作记录@20004", "admin");
    EXPECT_EQ(h.nextReplyText(), "本群最近操作（共 3 条）\n3. " + at + " 解禁 用户20004（20004）（撤销操作「2」，由 用户20002（20002））\n2. " +
                                     at + " 禁言 用户20004（20004）（模糊词「广告」）\n1. " + at +
                                     " 撤回 用户20004（20004）（模糊词「广告」）");
    // A recall cannot be undone and says why.
    h.say(kGroup, kAdmin, "撤销操作1", "admin");
    EXPECT_EQ(h.nextReplyText(), "操作1无法撤销（撤回的消息无法恢复）");
}

TEST(ActionLog, CardChangeIsUndoneToTheOldCard) {
    EngineHarness h;
    h.switchOn(kGroup);
    h.server().script("get_group_member_info", Reply::ok(Json{{"user_id", 555}, {"nickname", "n"}, {"card", "老名片"},
                                                             {"role", "member"}}));
    h.say(kGroup, kAdmin, "改名@555 新名片", "admin");
    EXPECT_EQ(h.nextReplyText(), "已将 老名片（555） 的名片改为：新名片");
    settleCalls(h);
    h.say(kGroup, kAdmin, "撤销操作1", "admin");
    EXPECT_EQ(h.nextReplyText(), "已撤销操作1：已将 555 的名片改回：老名片");
    auto cards = h.server().calls("set_group_card");
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[1].params["card"], "老名片");
    EXPECT_EQ(cards[1].params["user_id"], 555);
}

TEST(ActionLog, KickCannotBeUndoneAndNumbersSurviveARestart) {
    EngineHarness h;
    h.switchOn(kGroup);
    h.switchOn(kOtherGroup);
    h.say(kGroup, kAdmin, "踢@555", "admin");
    ASSERT_TRUE(h.server().waitForCall("set_group_kick"));
    h.nextReplyText();
    h.say(kGroup, kAdmin, "禁言@556 10", "admin");
    h.nextReplyText();
    h.say(kOtherGroup, kAdmin, "禁言@557 5", "admin");
    h.nextReplyText();
    settleCalls(h);

    h.restart();
    h.say(kGroup, kAdmin, "撤销操作1", "admin");
    EXPECT_EQ(h.nextReplyText(), "操作1无法撤销（踢出无法撤销，成员需重新申请入群）");
    // Numbers go on after the restart, per group.
    h.say(kGroup, kAdmin, "禁言@558 1", "admin");
    h.nextReplyText();
    settleCalls(h);
    auto newest = h.engine().actions().entry(kGroup, 3);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->target, 558);
    // Entry 2 of the group is still the mute of 556.
    h.say(kGroup, kAdmin, "撤销操作2", "admin");
    EXPECT_EQ(h.nextReplyText(), "已撤销操作2：已解除 556 的禁言");
    auto bans = h.server().calls("set_group_ban");
    ASSERT_FALSE(bans.empty());
    EXPECT_EQ(bans.back().params, (Json{{"group_id", kGroup}, {"user_id", 556}, {"duration", 0}}));
}

TEST(ActionLog, BlacklistAdditionIsUndoneByRemoval) {
    EngineHarness h;
    h.switchOn(kGroup);
    h.say(kGroup, kAdmin, "加黑@777", "admin");
    h.nextReplyText();
    ASSERT_EQ(h.groups().find(kGroup)->blacklist, std::vector<int64_t>{777});
    auto e = h.engine().actions().entry(kGroup, 1);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, "list_add");
    h.say(kGroup, kAdmin, "撤销操作1", "admin");
    EXPECT_EQ(h.nextReplyText(), "已撤销操作1：已将 777 移出黑名单");
    EXPECT_TRUE(h.groups().find(kGroup)->blacklist.empty());
}

TEST(ActionLog, AnUndoWaitingForThePeerIsNotIssuedTwice) {
    EngineHarness h;
    h.switchOn(kGroup);
    h.say(kGroup, kAdmin, "禁言@556 10", "admin");
    h.nextReplyText();
    settleCalls(h);
    h.server().script("set_group_ban", Reply::none());  // the unmute stays unanswered
    h.say(kGroup, kAdmin, "撤销操作1", "admin");
    ASSERT_TRUE(h.server().waitForCall("set_group_ban", 5s, 1));
    h.say(kGroup, kAdmin, "撤销操作1", "admin");
    EXPECT_EQ(h.nextReplyText(), "操作1正在撤销，请稍候");
    EXPECT_EQ(h.server().callCount("set_group_ban"), 2u);
}

TEST(ActionLog, AnUndoOfAnEffectThatIsOverSaysSoAndDoesNothing) {
    EngineHarness h;
    h.switchOn(kGroup);
    auto act = [&](const std::string& command) {
        h.say(kGroup, kAdmin, command, "admin");
        h.nextReplyText();
        settleCalls(h);
    };
    act("禁言@556 10");  // 1
    act("禁言@557 10");  // 2
    act("全体禁言");     // 3
    act("全体解禁");     // 4
    act("禁言@558 10");  // 5
    act("禁言@558 20");  // 6
    act("禁言@559 10");  // 7
    act("解禁@559");     // 8
    const std::size_t bans = h.server().callCount("set_group_ban");
    const std::size_t wholeBans = h.server().callCount("set_group_whole_ban");
    h.advance(599s);
    h.expectReplies(kGroup, {
                                // The last second of the mute: still undone.
                                {kAdmin, "admin", "撤销操作1", "已撤销操作1：已解除 556 的禁言"},
                                {kAdmin, "admin", "撤销操作3", "操作3的效果已结束"},
                                {kAdmin, "admin", "撤销操作5", "操作5的效果已由操作6取代，请撤销操作6"},
                                {kAdmin, "admin", "撤销操作７", "操作7的效果已结束"},  // full-width
                            });
    h.advance(1s);  // the mute of 557 has run its time
    h.say(kGroup, kAdmin, "撤销操作2", "admin");
    EXPECT_EQ(h.nextReplyText(), "操作2的效果已结束");
    settleCalls(h);
    EXPECT_EQ(h.server().callCount("set_group_ban"), bans + 1);
    EXPECT_EQ(h.server().callCount("set_group_whole_ban"), wholeBans);
}

TEST(ActionLog, EachEntryShowsWhatCameOfIt) {
    EngineHarness h;
    h.switchOn(kGroup, detectMute);
    h.server().script("delete_msg", Reply::failed(1200, "Recall failed"));
    h.say(kGroup, kMember, "收广告位");
    ASSERT_TRUE(h.server().waitForCall("set_group_ban"));
    settleCalls(h);
    h.server().script("set_group_ban", Reply::none());
    h.say(kGroup, kAdmin, "禁言@556 10", "admin");
    ASSERT_TRUE(h.server().waitForCall("set_group_ban", 5s, 1));
    const std::string at = hhmm(h);
    h.say(kGroup, kAdmin, "查操作记录", "admin");
    EXPECT_EQ(h.nextReplyText(), "本群最近操作（共 3 条）\n3. " + at + " 禁言 556（指令「禁言@556 10」，由 用户20002（20002））【等待平台回应】\n2. " +
                                     at + " 禁言 用户20004（20004）（模糊词「广告」）\n1. " + at +
                                     " 撤回 用户20004（20004）（模糊词「广告」）【撤回失败：消息可能已被删除或超过了可撤回的时间】");
}

TEST(ActionLog, EntriesGoAfterTheRetentionSettingAndNumbersGoOn) {
    test::HarnessOptions o;
    o.config["action_days"] = 1;
    EngineHarness h(o);
    h.switchOn(kGroup);
    h.say(kGroup, kAdmin, "禁言@556 10", "admin");
    h.nextReplyText();
    settleCalls(h);
    // The hourly round a day after the entry still keeps it; the next one drops it.
    h.advance(24h);
    h.settle();
    h.drain();
    ASSERT_TRUE(h.engine().actions().entry(kGroup, 1));
    h.advance(1h);
    h.drain();
    h.say(kGroup, kAdmin, "查操作记录", "admin");
    EXPECT_EQ(h.nextReplyText(), "本群暂无操作记录");
    h.say(kGroup, kAdmin, "禁言@557 5", "admin");
    h.nextReplyText();
    settleCalls(h);
    ASSERT_TRUE(h.engine().actions().entry(kGroup, 2));
    EXPECT_EQ(h.engine().actions().entry(kGroup, 2)->target, 557);
}

TEST(ActionLog, OldRecordFilesAreImportedAtStartUp) {
    EngineHarness h;
    h.switchOn(kGroup);
    // The record as an earlier version left it, put in place while the program is down.
    const auto folder = h.groups().dir().parent_path();
    h.restart([&] {
        std::ofstream(folder / std::string(group::kActionLogFile))
            << R"({"n":41,"time":"2026-12-15 08:00:00","at":1797292800,"group":100,"kind":"mute","target":556,)"
            << R"("target_name":"小美","value":"3600","reason":"指令「禁言@556 60」，由 20002","by":20002,"result":"pending"})"
            << "\n" << R"({"n":41,"group":100,"result":"ok"})" << "\n";
    });
    h.say(kGroup, kAdmin, "查操作记录@556", "admin");
    // An hour's mute from half an hour ago: still in force, so it can be undone.
    EXPECT_EQ(h.nextReplyText(), "本群最近操作（共 1 条）\n41. 08:00 禁言 小美（556）（指令「禁言@556 60」，由 20002）");
    h.say(kGroup, kAdmin, "撤销操作41", "admin");
    EXPECT_EQ(h.nextReplyText(), "已撤销操作41：已解除 小美（556） 的禁言");
    settleCalls(h);
    EXPECT_EQ(h.engine().actions().entry(kGroup, 42)->undoes, 41);
    EXPECT_TRUE(std::filesystem::exists(folder / (std::string(group::kActionLogFile) + ".imported")));
}

TEST(ActionLog, BadInput) {
    EngineHarness h;
    h.switchOn(kGroup);
    h.switchOn(kOtherGroup);
    h.say(kOtherGroup, kAdmin, "禁言@557 5", "admin");
    h.nextReplyText();
    settleCalls(h);
    const std::string usage = "用法：撤销操作N（N 为「查操作记录」中的编号，如：撤销操作12）";
    h.expectReplies(kGroup, {
                                {kAdmin, "admin", "查操作记录", "本群暂无操作记录"},
                                {kAdmin, "admin", "撤销操作", usage},
                                {kAdmin, "admin", "撤销操作abc", usage},
                                {kAdmin, "admin", "撤销操作-3", usage},
                                {kAdmin, "admin", "撤销操作１x", usage},
                                // Entry 1 exists in the other group only.
                                {kAdmin, "admin", "撤销操作1", "操作1不存在"},
                                {kMember, "member", "撤销操作1", "权限不足：需要群主/管理员/授权成员身份"},
                                {kMember, "member", "查操作记录", "权限不足：需要群主/管理员/授权成员身份"},
                                {kMember, "member", "撤销操作abc", ""},
                                {kAdmin, "admin", "查操作记录abc", ""},
                            });
}

}  // namespace
}  // namespace orvinex::moderation
