#include "engage/checkin.hpp"

#include <gtest/gtest.h>

#include "engage/chime.hpp"
#include "engage/rankings.hpp"
#include "engage/reply_mode.hpp"
#include "platform/image.hpp"
#include "support/engine_harness.hpp"
#include "support/fake_http.hpp"
#include "support/images.hpp"
#include "support/test_output.hpp"

namespace orvinex::engage {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using test::FakeHttpServer;
using test::HttpRequest;
using test::HttpResponse;
using test::kMaster;
using test::kSelf;

constexpr int64_t kGroup = 100;

std::string base64Decode(std::string_view in) {
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t buf = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=') break;
        const auto v = kAlphabet.find(c);
        if (v == std::string::npos) continue;
        buf = (buf << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buf >> bits) & 0xFF));
        }
    }
    return out;
}

// The JPEG of a message made of one image segment ("base64://…"), decoded; nothing otherwise.
std::optional<platform::Image> cardOf(const Json& message, std::string_view saveAs) {
    if (!message.is_array() || message.size() != 1 || message[0].value("type", "") != "image") return std::nullopt;
    const std::string file = message[0]["data"].value("file", "");
    if (!file.starts_with("base64://")) return std::nullopt;
    const std::string jpeg = base64Decode(std::string_view(file).substr(9));
    test::writeJpegOutput(saveAs, jpeg);
    auto img = platform::decodeImage(jpeg);
    if (!img) return std::nullopt;
    return *img;
}

// A fake avatar service: every member's avatar is a small photo-like PNG of their own.
struct AvatarService {
    FakeHttpServer http;
    AvatarService() {
        http.route("GET", "/g", [](const HttpRequest& r) {
            const auto nk = std::stoll(r.queryParam("nk").empty() ? "1" : r.queryParam("nk"));
            const int size = r.queryParam("s") == "640" ? 640 : 100;
            return HttpResponse::bytes(test::encodePng(test::photoLike(size, size, static_cast<uint32_t>(nk))),
                                       "image/png");
        });
    }
};

test::HarnessOptions withAvatars(const AvatarService& svc) {
    test::HarnessOptions o;
    o.config["avatar_base"] = svc.http.base();
    return o;
}

TEST(EngageEndToEnd, CheckinTwiceInOneDay) {
    AvatarService avatars;
    EngineHarness h(withAvatars(avatars));
    h.switchOn(kGroup);
    const int64_t mid = h.say(kGroup, 20002, "签到");
    auto send = h.nextSend();
    ASSERT_TRUE(send);
    const Json& msg = send->params["message"];
    ASSERT_EQ(msg.size(), 3u);
    EXPECT_EQ(msg[0]["type"], "reply");  // quote mode: the answer quotes the check-in
    EXPECT_EQ(msg[0]["data"]["id"], std::to_string(mid));
    EXPECT_EQ(msg[1]["data"]["file"], avatars.http.base() + "/g?b=qq&nk=20002&s=100");
    const std::string nick = msg[2]["data"]["text"].get<std::string>();
    EXPECT_TRUE(nick.starts_with("\n昵称：")) << nick;
    EXPECT_TRUE(nick.ends_with("\nQQ：20002\n========\n🎉签到成功！\n连续签到：1天\n累计签到：1天\n本群排名：1名\n"
                               "签到时间：8:30\n今日已签：1人"))
        << nick;

    h.say(kGroup, 20002, "签到");
    EXPECT_EQ(h.nextReplyText(), "今天已经签过啦～\n你当前是本群第 1 个签到\n连续签到：1 天\n累计签到：1 天");
    h.say(kGroup, 20002, "我的签到数据");
    EXPECT_EQ(h.nextReplyText(),
              "你的签到数据\n今日已签到（本群第 1 个，08:30:00）\n连续签到：1 天\n累计签到：1 天\n最后签到：2026-12-15（今日已签 1 人）");
}

TEST(EngageEndToEnd, StreakAcrossMidnightAndTheCardInImageMode) {
    AvatarService avatars;
    EngineHarness h(withAvatars(avatars));
    h.switchOn(kGroup, [](core::GroupCfg& g) { g.reply_mode = "text"; });
    h.say(kGroup, 20002, "签到");
    auto first = h.nextSend();
    ASSERT_TRUE(first);
    EXPECT_NE(first->params["message"][0]["type"], "reply");  // text mode: no quote
    // From 08:30 to 00:00:10 the next day.
    h.advance(std::chrono::milliseconds((15h + 30min + 10s)));
    h.updateGroup(kGroup, [](core::GroupCfg& g) { g.reply_mode = "image"; });
    h.say(kGroup, 20002, "签到");
    auto card = h.nextSend();
    ASSERT_TRUE(card);
    auto img = cardOf(card->params["message"], "e2e-checkin-card.jpg");
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 750);
    EXPECT_EQ(img->height, 778);
    EXPECT_TRUE(avatars.http.waitForRequest("/g"));
    h.updateGroup(kGroup, [](core::GroupCfg& g) { g.reply_mode = "text"; });
    h.say(kGroup, 20002, "我的签到数据");
    EXPECT_EQ(h.nextReplyText(), "你的签到数据\n今日已签到（本群第 1 个，00:00:10）\n连续签到：2 天\n累计签到：2 天\n"
                                 "最后签到：2026-12-16（今日已签 1 人）");
}

TEST(EngageEndToEnd, SpeechDailyRankingAsTextAndAsCard) {
    AvatarService avatars;
    EngineHarness h(withAvatars(avatars));
    h.switchOn(kGroup, [](core::GroupCfg& g) { g.stats_on = true; });
    for (int64_t uid : {30003, 30001, 30003, 30002, 30001, 30003}) h.say(kGroup, uid, "hello");
    h.say(kGroup, 30009, "发言日榜");
    EXPECT_EQ(h.nextReplyText(),
              "发言日榜（12/15）\n第1名：用户30003（30003）\n条数：3 条\n--------------\n第2名：用户30001（30001）\n条数：2 条\n"
              "--------------\n第3名：用户30002（30002）\n条数：1 条\n--------------\n第4名：用户30009（30009）\n条数：1 条");
    h.say(kGroup, 30009, "昨日发言");
    EXPECT_EQ(h.nextReplyText(), "昨日发言（12/14）\n暂无数据");

    h.updateGroup(kGroup, [](core::GroupCfg& g) { g.reply_mode = "image"; });
    avatars.http.clearRequests();
    h.say(kGroup, 30009, "发言日榜");
    auto send = h.nextSend();
    ASSERT_TRUE(send);
    auto img = cardOf(send->params["message"], "e2e-rank-card.jpg");
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 750);
    EXPECT_EQ(img->height, 310 + 112 * 4);  // four members spoke (the commands count too)
    EXPECT_EQ(avatars.http.requestsTo("/g").size(), 4u);  // one small avatar per entry

    // A card that cannot be sent is followed by the text ranking.
    h.server().scriptOnce("send_group_msg", test::Reply::failed(1200, "发送失败"));
    h.say(kGroup, 30009, "发言日榜");
    auto failed = h.nextSend();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->params["message"][0]["type"], "image");
    EXPECT_TRUE(h.nextReplyText().starts_with("发言日榜（12/15）\n第1名："));
    EXPECT_TRUE(h.waitLogged("发送榜单图片失败 群 100"));
}

TEST(EngageEndToEnd, InvitesCountedFromJoinNoticesWithTheInvitersName) {
    AvatarService avatars;
    EngineHarness h(withAvatars(avatars));
    h.switchOn(kGroup, [](core::GroupCfg& g) { g.invite_on = true; });
    h.server().script("get_stranger_info", test::Reply::ok(Json{{"user_id", 40001}, {"nickname", "邀请达人"}}));
    for (int64_t member : {30001, 30002})
        h.push(Json{{"post_type", "notice"}, {"notice_type", "group_increase"}, {"sub_type", "invite"},
                    {"group_id", kGroup}, {"user_id", member}, {"operator_id", 40001}, {"self_id", kSelf},
                    {"time", 1797294600}});
    ASSERT_TRUE(test::waitUntil([&] { return h.app().engage()->invites->nickCached(kGroup, 40001) == "邀请达人"; }, 5s));
    h.say(kGroup, 30001, "邀请排行");
    EXPECT_EQ(h.nextReplyText(), "邀请排行\n第1名：邀请达人（40001）\n人数：2 人");
    h.say(kGroup, 30001, "查邀请@40001");
    EXPECT_EQ(h.nextReplyText(), "40001 的邀请统计\n累计邀请：2 人");
    h.say(kGroup, 30001, "清空邀请@40001", "admin");
    EXPECT_EQ(h.nextReplyText(), "权限不足：需要群主或全局主人身份");
    h.say(kGroup, kMaster, "清空邀请@40001");
    EXPECT_EQ(h.nextReplyText(), "已清空 40001 的邀请记录（原累计 2 人）");
    h.say(kGroup, kMaster, "邀请排行");
    EXPECT_EQ(h.nextReplyText(), "邀请排行\n暂无数据");
}

TEST(EngageEndToEnd, CountingThatIsOffSaysSoAndHowToSwitchItOn) {
    EngineHarness h;
    h.switchOn(kGroup);  // speech and invite statistics off
    const std::string statsOff = "发言统计未开启\n群主发送「开发言统计」后，群内发言开始计入日/月/年榜";
    h.expectReplies(kGroup, {
        {30001, "member", "发言日榜", statsOff},
        {30001, "member", "昨日发言", statsOff},
        {30001, "member", "发言月榜", statsOff},
        {30001, "member", "发言年榜", statsOff},
        {30001, "member", "自身发言",
         "你的发言统计\n今日：0 条\n本月：0 条\n本年：0 条\n（发言统计已关闭，不再计数；群主发送「开发言统计」重新开启）"},
        {30001, "member", "邀请排行", "邀请统计未开启\n群主发送「开邀请统计」后，新成员被邀请进群时计入邀请人"},
        {30001, "member", "我的邀请",
         "你的邀请统计\n累计邀请：0 人\n（邀请统计已关闭，不再计数；群主发送「开邀请统计」重新开启）"},
        {kMaster, "member", "开发言统计", "已开启发言统计（群内发言开始计入日/月/年榜）"},
        // Switched on, the command itself is the first message counted.
        {30001, "member", "发言年榜", "发言年榜（2026）\n第1名：用户30001（30001）\n条数：1 条"},
    });
}

TEST(EngageEndToEnd, ReplyInImageModeArrivesAsAnImage) {
    AvatarService avatars;
    EngineHarness h(withAvatars(avatars));
    h.switchOn(kGroup);
    h.say(kGroup, 20003, "切换图片回复", "admin");
    EXPECT_EQ(h.nextReplyText(), "权限不足：需要群主或全局主人身份");
    h.say(kGroup, kMaster, "切换图片回复");
    auto send = h.nextSend();  // the answer itself already comes in the new mode
    ASSERT_TRUE(send);
    auto img = cardOf(send->params["message"], "e2e-reply-card.jpg");
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 760);
    EXPECT_EQ(img->height, 589);
    auto big = avatars.http.waitForRequest("/g");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->queryParam("nk"), std::to_string(kSelf));
    EXPECT_EQ(big->queryParam("s"), "640");
    EXPECT_EQ(h.groups().find(kGroup)->reply_mode, "image");
}

TEST(EngageEndToEnd, ChimeOncePerHourToEveryGroupThatHasItOn) {
    AvatarService avatars;
    EngineHarness h(withAvatars(avatars));
    h.switchOn(100, [](core::GroupCfg& g) { g.chime_on = true; });
    h.switchOn(101, [](core::GroupCfg& g) {
        g.chime_on = true;
        g.chime_image = true;
    });
    h.updateGroup(102, [](core::GroupCfg& g) { g.chime_on = true; });  // the bot is off there
    h.switchOn(103);                                                    // no chime
    std::map<int64_t, int> reached;
    auto collect = [&](int hour) {
        // 08:30 at start; move to hh:00:05 and on through the pacing pauses.
        for (int i = 0; i < 40 && (reached[100] < hour - 8 || reached[101] < hour - 8); ++i) {
            h.advance(5s);
            for (const auto& s : h.takeSends()) {
                const int64_t g = s.params["group_id"];
                ++reached[g];
                if (g == 100) {
                    EXPECT_EQ(h.textOf(s.params["message"]), fmt::format("现在是 {:02} 点整\n2026-12-15 · 星期二", hour));
                }
                if (g == 101) {
                    EXPECT_TRUE(cardOf(s.params["message"], fmt::format("e2e-chime-{}.jpg", hour)));
                }
            }
        }
    };
    h.advance(std::chrono::milliseconds(29min + 50s));
    EXPECT_TRUE(h.noMoreSends());
    collect(9);
    EXPECT_EQ(reached[100], 1);
    EXPECT_EQ(reached[101], 1);
    h.advance(std::chrono::milliseconds(59min));
    collect(10);
    EXPECT_EQ(reached[100], 2);
    EXPECT_EQ(reached[101], 2);
    EXPECT_EQ(reached[102], 0);
    EXPECT_EQ(reached[103], 0);
    EXPECT_TRUE(h.waitLogged("[报时] 整点报时已发送 2 个群（10:00）"));
}

}  // namespace
}  // namespace orvinex::engage

namespace orvinex::engage {
namespace {

TEST(EngageEndToEnd, WithoutAFontImagesFallBackToText) {
    AvatarService avatars;
    EngineHarness h(withAvatars(avatars));
    EngageContext none = *h.app().engage();
    none.font = [] { return std::shared_ptr<const platform::Font>(); };
    ReplyMode reply(h.engine(), none);
    EXPECT_EQ(reply.renderReplyImage("你好", kSelf).error().message(), "图片回复资源缺失");

    h.switchOn(101, [](core::GroupCfg& g) {
        g.chime_on = true;
        g.chime_image = true;
    });
    h.switchOn(102, [](core::GroupCfg& g) {
        g.chime_on = true;
        g.chime_image = true;
    });
    Chime chime(h.engine(), none, ChimeOptions{std::chrono::seconds(20), std::chrono::milliseconds(0)});
    std::tm at23{};
    at23.tm_year = 126;
    at23.tm_mon = 11;
    at23.tm_mday = 15;
    at23.tm_hour = 23;
    at23.tm_wday = 2;
    chime.chimeAll(at23);
    for (int i = 0; i < 2; ++i) {
        auto s = h.nextSend();
        ASSERT_TRUE(s);
        EXPECT_EQ(h.textOf(s->params["message"]), "现在是 23 点整\n2026-12-15 · 星期二");
    }
    EXPECT_TRUE(h.waitLogged("[报时] 整点报时已发送 2 个群（23:00）"));
    // The card was tried once in the pass, not once per group.
    std::size_t failures = 0;
    for (const auto& e : h.app().log().Snapshot()) failures += e.text.find("渲染报时图片失败: 字体未加载") != std::string::npos;
    EXPECT_EQ(failures, 1u);
}

}  // namespace
}  // namespace orvinex::engage

namespace orvinex::engage {
namespace {

TEST(EngageEndToEnd, TheCheckinWordAndTheOwnersSettings) {
    AvatarService avatars;
    EngineHarness h(withAvatars(avatars));
    h.switchOn(kGroup, [](core::GroupCfg& g) { g.reply_mode = "text"; });
    h.expectReplies(kGroup, {
        {20003, "member", "设置签到词打卡", "权限不足：需要群主或全局主人身份"},
        {kMaster, "member", "设置签到词 设置签到x", "签到词不能以「设置签到」开头或与「恢复签到默认提示」重名\n（会挡住签到系统的设置指令）"},
        {kMaster, "member", "设置签到词一二三四五六七八九十十", "签到词最长10个字，请重新设置"},
        {kMaster, "member", "设置签到词打卡", "签到触发词已设置为：打卡\n之后发送「打卡」即可签到\n（建议避免与其他指令重名）"},
        {kMaster, "member", "签到", ""},  // no longer the word
        {kMaster, "member", "设置签到成功提示[QQ]第[本群排名]名，连续[连续签到]天", "已设置签到成功提示模板：\n[QQ]第[本群排名]名，连续[连续签到]天"},
        {20003, "member", "打卡", "20003第1名，连续1天"},
        {kMaster, "member", "设置签到词 默认 ", "签到触发词已恢复默认：签到"},
        {20004, "member", "签到", "20004第2名，连续1天"},
        {kMaster, "member", "清空本群签到", "已清空本群签到数据（原累计 2 人签到）"},
        {20004, "member", "查看签到排名", "今日签到排名\n还没有人签到，快来抢第一吧～"},
    });
    h.updateGroup(kGroup, [](core::GroupCfg& g) { g.checkin_word = "打卡"; });
    h.say(kGroup, 20003, "签到系统");
    const std::string menu = h.nextReplyText();
    EXPECT_NE(menu.find("-\n打卡\n我的签到数据"), std::string::npos) << menu;
}

}  // namespace
}  // namespace orvinex::engage

namespace orvinex::engage {
namespace {

// The check-in ranking names members as every reply does: "名字（号码）", the name from the
// statistics, the member list or the asking member's own message, in that order.
TEST(EngageEndToEnd, TheCheckinRankingNamesMembersLikeEveryReply) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) { g.reply_mode = "text"; });
    h.server().script("get_group_member_list",
                      test::Reply::ok(Json::array({Json{{"user_id", 30001}, {"card", "甲"}, {"nickname", "a"}, {"role", "member"}},
                                                   Json{{"user_id", 30002}, {"card", ""}, {"nickname", "乙"}, {"role", "member"}},
                                                   Json{{"user_id", 30005}, {"card", "戊"}, {"nickname", "e"}, {"role", "member"}}})));
    for (int64_t member : {30001, 30002, 30003, 30004}) {
        h.say(kGroup, member, "签到");
        h.nextReplyText();
    }
    const std::string at = h.clock().formatDateTime(h.clock().now()).substr(11, 8);
    auto ask = [&](int64_t member, const std::string& card) {
        Json e = EngineHarness::messageEvent(kGroup, member, "查看签到排名", "member", 9000 + member);
        e["sender"]["card"] = card;
        h.push(e);
        return h.nextReplyText();
    };
    // Statistics off: the member list, then the asker's own card; the number alone when unknown.
    EXPECT_EQ(ask(30003, "丙"), "今日签到排名（共 4 人）\n第1名：甲（30001） " + at + "\n第2名：乙（30002） " + at +
                                    "\n第3名：丙（30003） " + at + "\n第4名：30004 " + at);
    // With statistics, the name they keep comes first.
    h.updateGroup(kGroup, [](core::GroupCfg& g) { g.stats_on = true; });
    Json spoke = EngineHarness::messageEvent(kGroup, 30001, "大家好", "member", 9100);
    spoke["sender"]["card"] = "甲甲";
    h.push(spoke);
    EXPECT_EQ(ask(30004, ""), "今日签到排名（共 4 人）\n第1名：甲甲（30001） " + at + "\n第2名：乙（30002） " + at +
                                  "\n第3名：30003 " + at + "\n第4名：用户30004（30004） " + at);
}

}  // namespace
}  // namespace orvinex::engage
