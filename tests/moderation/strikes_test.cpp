// Strikes that add up: the ledger and its ladder end to end, the engine against the fake
// OneBot server on the virtual clock; and the ledger itself with its file.

#include "moderation/strikes.hpp"

#include <gtest/gtest.h>

#include "moderation/strike_file.hpp"
#include "support/engine_harness.hpp"

namespace orvinex::moderation {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;

constexpr int64_t kGroup = 100;
constexpr int64_t kOwner = 20003;
constexpr int64_t kAdmin = 20002;
constexpr int64_t kMember = 20004;
// The member as the action record names them, and as a reply names them once their
// messages were recalled (no name is known any more).
const std::string kWho = "用户20004（20004）";
const std::string kBare = "20004";

// Word detection with a notice and no fixed punishment, the ladder on.
void ladderOn(core::GroupCfg& g) {
    g.detect_on = true;
    g.notice_on = true;
    g.punish_on = false;
    g.fuzzy = {"广告"};
    g.ladder_on = true;
}

std::vector<int64_t> banSeconds(EngineHarness& h) {
    std::vector<int64_t> out;
    for (const auto& c : h.server().calls("set_group_ban")) out.push_back(c.params["duration"].get<int64_t>());
    return out;
}

void settleCalls(EngineHarness& h) { ASSERT_TRUE(test::waitUntil([&] { return h.bot().quiet(); }, 5s)); }

// The reply to a manager's command (the sends before it taken first).
std::string ask(EngineHarness& h, const std::string& text) {
    h.drain();
    (void)h.takeSends();
    h.say(kGroup, kAdmin, text, "admin");
    return h.nextReplyText();
}

const std::string kLadderUsage =
    "用法：设置阶梯处罚 警告 禁言10分钟 禁言1小时 踢出（依次为第1、2、3…次违规的处罚，超出按最后一级；"
    "可用：警告、禁言时长、踢出、踢出拉黑，1-10级）";
const std::string kDaysUsage = "用法：设置违规有效期N天（N 为 1-365，如：设置违规有效期30天）";

TEST(Strikes, CommandsTheirRightsAndBadInput) {
    EngineHarness h;
    h.switchOn(kGroup);
    h.expectReplies(kGroup, {
        {kMember, "member", "开阶梯处罚", "权限不足：需要群主或全局主人身份"},
        {kAdmin, "admin", "设置阶梯处罚 警告", "权限不足：需要群主或全局主人身份"},
        {kOwner, "owner", "开阶梯处罚",
         "已开启阶梯处罚\n处罚阶梯：警告 → 禁言10分钟 → 禁言1小时 → 禁言1天 → 踢出 → 踢出并拉黑\n违规有效期：30天"},
        {kOwner, "owner", "开阶梯处罚", "阶梯处罚当前已开"},
        {kOwner, "owner", "设置阶梯处罚", kLadderUsage},
        {kOwner, "owner", "设置阶梯处罚 警告 睡觉", kLadderUsage},
        {kOwner, "owner", "设置阶梯处罚 禁言0分钟", kLadderUsage},
        {kOwner, "owner", "设置阶梯处罚 警告 警告 警告 警告 警告 警告 警告 警告 警告 警告 警告", kLadderUsage},
        {kOwner, "owner", "设置阶梯处罚 警告 警告 警告 警告 警告 警告 警告 警告 警告 踢出",
         "阶梯处罚已设置：警告 → 警告 → 警告 → 警告 → 警告 → 警告 → 警告 → 警告 → 警告 → 踢出"},
        {kOwner, "owner", "设置阶梯处罚 警告 禁言10分钟 禁言1小时 踢出", "阶梯处罚已设置：警告 → 禁言10分钟 → 禁言1小时 → 踢出"},
        {kOwner, "owner", "设置违规有效期0天", kDaysUsage},
        {kOwner, "owner", "设置违规有效期366天", kDaysUsage},
        {kOwner, "owner", "设置违规有效期x天", kDaysUsage},
        {kOwner, "owner", "设置违规有效期365天", "违规有效期已设置为 365 天（超过 365 天的违规不再计入阶梯处罚）"},
        {kOwner, "owner", "设置违规有效期1", "违规有效期已设置为 1 天（超过 1 天的违规不再计入阶梯处罚）"},
        {kMember, "member", "查违规@20004", "权限不足：需要群主/管理员/授权成员身份"},
        {kAdmin, "admin", "查违规@20004", kWho + " 1天内没有违规记录"},
        {kAdmin, "admin", "清违规20004", kWho + " 1天内没有违规记录"},
        {kAdmin, "admin", "查违规@x", "用法：查违规@x（查看成员有效期内的违规记录）"},
        {test::kMaster, "member", "关阶梯处罚", "已关闭阶梯处罚"},
        {kOwner, "owner", "设置阶梯处罚 踢黑", "阶梯处罚已设置：踢出并拉黑\n（阶梯处罚未开启，发送「开阶梯处罚」启用）"},
    });
    EXPECT_EQ(h.groups().find(kGroup)->ladder, std::vector<std::string>{"kick+blacklist"});
    EXPECT_EQ(h.groups().find(kGroup)->strike_days, 1);
}

TEST(Strikes, AMembersThirdHitGetsTheThirdRungAndHitsWithinTenSecondsAreOneStrike) {
    EngineHarness h;
    h.switchOn(kGroup, ladderOn);
    h.say(kGroup, kMember, "收广告位");
    auto warning = h.nextSend();
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->params["message"][0]["data"]["qq"], std::to_string(kMember));
    EXPECT_EQ(EngineHarness::textOf(warning->params["message"]), " 警告：第1次违规（模糊词「广*」），再犯将禁言10分钟");
    // Within ten seconds of the strike's first hit: recalled, no second strike, no punishment.
    h.advance(9999ms);
    h.say(kGroup, kMember, "广告又来");
    // Ten seconds after the first: the second strike.
    h.advance(1ms);
    h.say(kGroup, kMember, "广告第三条");
    h.advance(30s);
    h.say(kGroup, kMember, "广告第四条");
    h.drain();
    EXPECT_EQ(h.server().callCount("delete_msg"), 4u);
    EXPECT_EQ(banSeconds(h), (std::vector<int64_t>{600, 3600}));
    bool thirdNoticed = false;
    for (const auto& c : h.takeSends())
        thirdNoticed |= EngineHarness::textOf(c.params["message"]).find("处理方式：撤回+禁言1小时（第3次违规）") !=
                        std::string::npos;
    EXPECT_TRUE(thirdNoticed);
    const std::string listed = ask(h, "查违规@20004");
    EXPECT_TRUE(listed.starts_with(kBare + " 30天内违规 3 次：\n1. 12-15 08:30 模糊词「广*」\n2. ")) << listed;
    EXPECT_TRUE(listed.ends_with("模糊词「广*」\n再犯处罚：禁言1天")) << listed;
}

TEST(Strikes, StrikesWearOffOnTheDay) {
    EngineHarness h;
    // A day's life, so the clock need not run through a month of timers.
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        ladderOn(g);
        g.strike_days = 1;
    });
    h.say(kGroup, kMember, "广告一");                  // strike 1 at t0: a warning
    h.advance(std::chrono::days(1) - 20s);
    h.say(kGroup, kMember, "广告二");                  // strike 2, the first still live
    h.advance(19s);
    EXPECT_TRUE(ask(h, "查违规@20004").starts_with(kBare + " 1天内违规 2 次："));
    h.drain();
    EXPECT_EQ(banSeconds(h), (std::vector<int64_t>{600}));
    h.advance(1s);                                     // t0 + 1 day: the first has worn off
    EXPECT_TRUE(ask(h, "查违规@20004").starts_with(kBare + " 1天内违规 1 次："));
    h.say(kGroup, kMember, "广告三");
    h.drain();
    EXPECT_EQ(banSeconds(h), (std::vector<int64_t>{600, 600})) << "the second rung again, not the third";
}

TEST(Strikes, UndoingAPunishmentRemovesItsStrikeAndAClearingIsUndoneToo) {
    EngineHarness h;
    h.switchOn(kGroup, ladderOn);
    h.say(kGroup, kMember, "广告一");
    h.advance(11s);
    h.say(kGroup, kMember, "广告二");
    ASSERT_TRUE(h.server().waitForCall("set_group_ban"));
    settleCalls(h);
    // 1 and 2 are the recalls, 3 the mute of the second strike.
    auto mute = h.engine().actions().entry(kGroup, 3);
    ASSERT_TRUE(mute);
    ASSERT_EQ(mute->kind, "mute");
    EXPECT_NE(mute->strike, 0);
    // The record names the member as far as they were known when the mute left (their
    // message may have been recalled by then).
    const std::string undone = ask(h, "撤销操作3");
    EXPECT_TRUE(undone == "已撤销操作3：已解除 " + kWho + " 的禁言" || undone == "已撤销操作3：已解除 20004 的禁言") << undone;
    settleCalls(h);
    EXPECT_TRUE(ask(h, "查违规@20004").starts_with(kBare + " 30天内违规 1 次："));
    h.advance(11s);
    h.say(kGroup, kMember, "广告三");
    h.drain();
    EXPECT_EQ(banSeconds(h), (std::vector<int64_t>{600, 0, 600})) << "the second rung again";

    // Clearing is on record and can be undone.
    EXPECT_EQ(ask(h, "清违规@20004"), "已清除 " + kBare + " 的 2 次违规");
    EXPECT_EQ(ask(h, "查违规@20004"), kBare + " 30天内没有违规记录");
    const auto cleared = h.engine().actions().page(kGroup, kMember, 0, 1).entries.at(0);
    EXPECT_EQ(cleared.kind, "strikes_clear");
    EXPECT_EQ(ask(h, fmt::format("撤销操作{}", cleared.n)),
              fmt::format("已撤销操作{}：已恢复 {} 的 2 次违规", cleared.n, kBare));
    EXPECT_TRUE(ask(h, "查违规@20004").starts_with(kBare + " 30天内违规 2 次："));
    EXPECT_EQ(ask(h, fmt::format("撤销操作{}", cleared.n)), fmt::format("操作{}已撤销", cleared.n));
}

TEST(Strikes, TheLedgerSurvivesARestartAndOtherRulesCountToo) {
    EngineHarness h;
    h.switchOn(kGroup, [](core::GroupCfg& g) {
        ladderOn(g);
        g.recall_link_on = true;
        g.recall_notice_on = true;
        g.ladder = {"mute 10m", "kick+blacklist"};
    });
    h.say(kGroup, kMember, "看看 www.example.com");  // a recall rule: the first rung
    h.drain();
    EXPECT_EQ(banSeconds(h), (std::vector<int64_t>{600}));
    bool noticed = false;
    for (const auto& c : h.takeSends())
        noticed |= EngineHarness::textOf(c.params["message"]).find("已自动撤回，禁言10分钟（第1次违规）") != std::string::npos;
    EXPECT_TRUE(noticed);
    // The ledger's file is written a moment after the change.
    EXPECT_EQ(h.dir().read("雾橙数据/测试/违规记录.json"), "");
    h.advance(StrikeFile::kWriteDelay);
    EXPECT_TRUE(test::waitUntil([&] { return h.dir().read("雾橙数据/测试/违规记录.json").find("链接") != std::string::npos; }, 5s));

    h.restart();
    h.advance(11s);
    h.say(kGroup, kMember, "广告");  // a word hit, after the restart: the top rung
    ASSERT_TRUE(h.server().waitForCall("set_group_kick"));
    EXPECT_EQ(h.groups().find(kGroup)->blacklist, std::vector<int64_t>{kMember});
    const std::string listed = ask(h, "查违规@20004");
    EXPECT_TRUE(listed.starts_with(kBare + " 30天内违规 2 次：\n1. 12-15 08:30 链接\n2. 12-15 08:30 模糊词「广*」")) << listed;
    // The black list entry is on record with the strike: undoing it takes the strike back.
    settleCalls(h);
    int64_t listAdd = 0;
    for (const auto& e : h.engine().actions().page(kGroup, kMember, 0, 20).entries)
        if (e.kind == "list_add") listAdd = e.n;
    ASSERT_NE(listAdd, 0);
    const std::string removed = ask(h, fmt::format("撤销操作{}", listAdd));
    EXPECT_TRUE(removed.starts_with(fmt::format("已撤销操作{}：已将 ", listAdd)) && removed.ends_with(kWho + " 移出黑名单")) << removed;
    EXPECT_TRUE(ask(h, "查违规@20004").starts_with(kBare + " 30天内违规 1 次："));
}

// ---- the ledger itself ----

class MemoryBackend final : public StrikeBackend {
public:
    explicit MemoryBackend(StrikeBook* kept) : kept_(kept) {}
    Result<StrikeBook> load() override { return *kept_; }
    void put(int64_t group, int64_t member, const std::vector<Strike>& strikes) override {
        if (strikes.empty()) (*kept_)[group].erase(member);
        else (*kept_)[group][member] = strikes;
    }
    bool flush() override { return true; }

private:
    StrikeBook* kept_;
};

const platform::TimePoint kT0 = platform::TimePoint{} + std::chrono::seconds(1'800'000'000);
constexpr std::chrono::seconds kLife = std::chrono::days(30);

TEST(StrikeLedger, MergesCountsClearsRestoresAndStaysBounded) {
    StrikeBook kept;
    StrikeLedger ledger(std::make_unique<MemoryBackend>(&kept));
    struct Step {
        std::chrono::milliseconds at;
        int64_t count;
        bool repeat;
    } steps[] = {{0ms, 1, false}, {9999ms, 1, true}, {10000ms, 2, false}, {10001ms, 2, true}, {60s, 3, false}};
    for (const auto& s : steps) {
        auto note = ledger.add(1, 2, kT0 + s.at, kLife, "r");
        EXPECT_EQ(note.count, s.count) << s.at.count();
        EXPECT_EQ(note.repeat, s.repeat) << s.at.count();
    }
    EXPECT_EQ(kept[1][2].size(), 3u) << "the backend was handed every change";
    EXPECT_TRUE(ledger.live(1, 3, kT0, kLife).empty());
    EXPECT_EQ(ledger.members(), 1u) << "nothing is kept for members without strikes";

    EXPECT_EQ(ledger.clear(1, 2, kT0 + 61s, kLife, 9), 3);
    EXPECT_TRUE(ledger.live(1, 2, kT0 + 61s, kLife).empty());
    // The first wears off before the clearing is taken back: two come back.
    EXPECT_EQ(ledger.restore(1, 2, 9, kT0 + kLife + 5s, kLife), 2);
    const auto live = ledger.live(1, 2, kT0 + kLife + 5s, kLife);
    ASSERT_EQ(live.size(), 2u);
    EXPECT_TRUE(ledger.remove(1, 2, live[0].atMs));
    EXPECT_FALSE(ledger.remove(1, 2, live[0].atMs));
    ledger.sweep(kT0 + kLife * 2, [](int64_t) { return kLife; });
    EXPECT_EQ(ledger.members(), 0u);
    EXPECT_TRUE(kept[1].empty());

    for (int i = 0; i < 40; ++i) ledger.add(5, 6, kT0 + std::chrono::minutes(i), kLife, std::to_string(i));
    const auto bounded = ledger.live(5, 6, kT0 + 1h, kLife);
    ASSERT_EQ(bounded.size(), StrikeLedger::kKeptPerMember);
    EXPECT_EQ(bounded.front().reason, "8") << "the oldest went first";
}

TEST(StrikeLedger, TheFileKeepsItsStrikesAndSetsADamagedOneAside) {
    test::TempDir dir;
    platform::TaskScope scope("test");
    {
        StrikeLedger ledger(std::make_unique<StrikeFile>([&] { return dir.path(); }, scope));
        ASSERT_TRUE(ledger.load());
        ledger.add(100, 20004, kT0, kLife, "模糊词「广*」");
        ledger.add(100, 20005, kT0, kLife, "链接");
        ledger.clear(100, 20005, kT0, kLife, 4);
        ASSERT_TRUE(ledger.flush());
    }
    EXPECT_EQ(dir.read("违规记录.json"), R"({
  "100": {
    "20004": [
      {
        "at": 1800000000000,
        "reason": "模糊词「广*」"
      }
    ],
    "20005": [
      {
        "at": 1800000000000,
        "reason": "链接",
        "cleared_by": 4
      }
    ]
  }
})");
    StrikeLedger again(std::make_unique<StrikeFile>([&] { return dir.path(); }, scope));
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.live(100, 20004, kT0 + 1s, kLife).size(), 1u);
    EXPECT_EQ(again.restore(100, 20005, 4, kT0 + 1s, kLife), 1);

    dir.write("违规记录.json", "{\"100\": [1, 2]}");
    StrikeLedger damaged(std::make_unique<StrikeFile>([&] { return dir.path(); }, scope));
    ASSERT_TRUE(damaged.load());
    EXPECT_EQ(damaged.members(), 0u);
    bool aside = false;
    for (const auto& f : std::filesystem::directory_iterator(dir.path()))
        aside |= f.path().filename().string().starts_with("违规记录.json.bad-");
    EXPECT_TRUE(aside);
    scope.Stop();
}

}  // namespace
}  // namespace orvinex::moderation
