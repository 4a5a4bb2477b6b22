#include "offi/offi_feature.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/strings.hpp"
#include "offi/offi_text.hpp"
#include "platform/files.hpp"
#include "support/engine_harness.hpp"
#include "support/fake_open_platform.hpp"

// The whole program with its official-bot relay, between the fake OneBot server and the
// fake open platform: owners bind groups, replies go out through the official bot, and what
// the official bot says comes back through OneBot.

namespace orvinex::offi {
namespace {

using namespace std::chrono_literals;
using onebot::atSeg;
using onebot::imageSeg;
using onebot::textSeg;
using test::EngineHarness;
using test::GroupPost;
using test::waitUntil;

// Shown in replies and logs as "*0405", the last four characters.
constexpr char kApp[] = "102030405";
constexpr int64_t kGroup = 100, kOther = 200, kOwner = 20002, kMember = 30003;
// The QQ number under which the official bot's own messages come back through OneBot, and which
// members mention when they post a code.
constexpr int64_t kOfficialQQ = 2854000000;
// The last four characters differ, so log lines such as "群 *0100" tell the two groups apart.
constexpr char kGopen[] = "A1B2C3D4E5F60100", kOtherGopen[] = "A1B2C3D4E5F60200";
constexpr char kBound[] = "官机绑定成功！绑定关系永久保存\n发送「开接入」后本群消息将由官机代发";

class OffiE2E : public ::testing::Test {
protected:
    void SetUp() override {
        test::HarnessOptions o;
        // Leaves out the built-in feature of this name, so that the one added below, which points
        // at the fake platform, is the only relay in the engine.
        o.without = {"offi"};
        o.features.push_back([this](group::Engine& eng) -> std::unique_ptr<group::Feature> {
            OffiOptions oo;
            // Sharing the engine's clock makes h->advance() move the relay's timers together with
            // the engine's.
            oo.clock = &eng.clock();
            oo.endpoints = [this] {
                return OffiEndpoints{qq.base(), qq.base(), "http", qq.base() + "/ip", "127.0.0.1"};
            };
            oo.backoffJitter = 0;
            auto f = std::make_unique<OffiRelay>(eng, eng.groups().dir(), oo);
            // The engine takes ownership; the fixture keeps only a borrowed pointer for looking
            // inside.
            relay = f.get();
            return f;
        });
        // Heartbeats far apart: tests move the clock by minutes.
        qq.setHeartbeatInterval(3'600'000);
        h = std::make_unique<EngineHarness>(o);
        // Shows that the factory ran while the harness was being built. Without this check the
        // mgr() call below would go through a null pointer.
        ASSERT_NE(relay, nullptr);
        ASSERT_TRUE(mgr().Add(kApp, "app-secret", "", "ws", "", 0, ""));
        ASSERT_TRUE(waitUntil([&] { return mgr().onlineBot(kApp) != nullptr; }, 5s));
        h->switchOn(kGroup);
        h->switchOn(kOther);
    }
    // Destroys the engine and the relay with it while the fake platform still runs. The relay
    // pointer must not be used after this.
    void TearDown() override { h.reset(); }

    OffiMgr& mgr() { return relay->mgr(); }

    bool offiLogged(const std::string& text, std::chrono::milliseconds timeout = 5s) {
        return waitUntil(
            [&] {
                for (const auto& e : h->app().offiLog().Snapshot())
                    if (e.text.find(text) != std::string::npos) return true;
                return false;
            },
            timeout);
    }
    // The official copy of a member's message; waits until the session has handled it.
    void official(const std::string& gopen, const std::string& member, const std::string& content) {
        const std::string id = "ROBOT1.0_m" + std::to_string(++officialSeq);
        qq.sendEvent("GROUP_AT_MESSAGE_CREATE", Json{{"id", id},
                                                     {"content", content},
                                                     {"group_openid", gopen},
                                                     {"timestamp", "2026-01-01T08:00:00+08:00"},
                                                     {"author", {{"member_openid", member}}}});
        ASSERT_TRUE(offiLogged("群 " + maskID(gopen) + " | : " + cutText(trim(content), 60)));
        ASSERT_TRUE(mgr().scope().waitIdle(5s));
    }
    // The owner asks for a binding; the code from the reply.
    std::string askCode(int64_t group) {
        h->say(group, kOwner, "绑定官机", "owner");
        const std::string reply = h->nextReplyText();
        const std::string head = "官机绑定验证\n请在10分钟内 @官机 发送：\n";
        EXPECT_TRUE(reply.starts_with(head)) << reply;
        if (!reply.starts_with(head)) return "";
        return reply.substr(head.size(), 6);
    }
    // A member posts the code: the official copy first, then OneBot's.
    void bind(int64_t group, const std::string& gopen) {
        const std::string code = askCode(group);
        official(gopen, "MEMBER_OPENID_1", " " + code);
        h->say(group, kMember, "@2854000000 " + code);
        EXPECT_EQ(h->nextReplyText(), kBound);
    }
    void bindAndSwitchOn() {
        bind(kGroup, kGopen);
        h->say(kGroup, kOwner, "开接入", "owner");
        auto post = qq.waitForGroupPost(++posts);
        ASSERT_TRUE(post);
        EXPECT_EQ(post->body["content"], "已开启官机接入，本群消息将由官机代发");
    }
    std::optional<GroupPost> nextPost(std::chrono::milliseconds timeout = 5s) {
        auto p = qq.waitForGroupPost(posts + 1, timeout);
        if (p) ++posts;
        return p;
    }
    // Whether no group post came beyond the ones taken by nextPost, once everything given to
    // the engine so far has been acted on (the relay posts from tasks the harness waits for).
    bool noMorePosts() {
        h->drain();
        return qq.groupPosts().size() == posts;
    }

    test::FakeOpenPlatform qq;
    OffiRelay* relay = nullptr;
    std::unique_ptr<EngineHarness> h;
    int officialSeq = 0;
    std::size_t posts = 0;
};

TEST_F(OffiE2E, OwnerBindsWithTheCodeAndRepliesGoOutAsTextArkAndMarkdown) {
    bindAndSwitchOn();
    OffiGroupState st = mgr().bindState(std::to_string(kGroup));
    EXPECT_EQ(st.AppID, kApp);
    EXPECT_EQ(st.OpenIDs[kApp], kGopen);
    EXPECT_TRUE(mgr().verifiedOpen(kApp, std::to_string(kGroup), kGopen));
    EXPECT_EQ(relay->binder().memberOpenID(kApp, kGroup, kMember), "MEMBER_OPENID_1");
    // The first relay answers the member's message that carried the code (a passive reply).
    GroupPost first = qq.groupPosts().at(0);
    EXPECT_EQ(first.groupOpenID, kGopen);
    EXPECT_EQ(first.body, (Json{{"content", "已开启官机接入，本群消息将由官机代发"},
                                {"msg_type", 0},
                                {"msg_id", "ROBOT1.0_m1"},
                                {"msg_seq", 1}}));
    EXPECT_TRUE(h->noMoreSends()) << "nothing went through OneBot";

    struct Step {
        std::string command;
        Json markdown;
    } steps[] = {
        {"切换官机ark", "官机代发模式已切换为：Markdown(ark)"},
        {"切换官方MD", offiMDRender("官机代发模式已切换为：官方MD\n回复将以精美Markdown排版发送\n（发送「设置图片+链接」可配置顶图）",
                                    "", "", "雾橙")},
    };
    for (const auto& s : steps) {
        h->say(kGroup, kOwner, s.command, "owner");
        // Three seconds between two sends to one group: the next one waits for the clock.
        EXPECT_TRUE(noMorePosts()) << s.command;
        h->advance(3s);
        auto post = nextPost();
        ASSERT_TRUE(post) << s.command;
        EXPECT_EQ(post->body["msg_type"], 2) << s.command;
        EXPECT_EQ(post->body["markdown"]["content"], s.markdown) << s.command;
        EXPECT_FALSE(post->body.contains("content")) << s.command;
    }
    EXPECT_TRUE(h->noMoreSends());
    EXPECT_TRUE(offiLogged("群 *0100 代发官方MD: # 雾橙群管"));
}

TEST_F(OffiE2E, ABindingCompletesWhicheverCopyOfTheCodeArrivesFirst) {
    // OneBot's copy first this time.
    const std::string code = askCode(kOther);
    // OneBot's copy alone cannot complete the binding, since it does not tell the group's OpenID,
    // so no reply may appear yet. The extra blanks must not hide the code.
    h->say(kOther, kMember, "@2854000000  " + code + " ");
    EXPECT_TRUE(h->noMoreSends());
    // The platform's copy may start with its own form of a mention, which is skipped in finding
    // the code.
    official(kOtherGopen, "M2", "<@!8812345> " + code);
    EXPECT_EQ(h->nextReplyText(), kBound);
    EXPECT_EQ(mgr().bindState(std::to_string(kOther)).OpenIDs[kApp], kOtherGopen);
    EXPECT_EQ(relay->binder().pendingBinds(), 0u);
}

TEST_F(OffiE2E, ACodePostedInAnotherGroupDoesNotBind) {
    const std::string code = askCode(kGroup);
    // Posted where the official bot is, in a group that never asked.
    official(kOtherGopen, "M9", " " + code);
    h->say(kOther, kMember, "@2854000000 " + code);
    EXPECT_TRUE(offiLogged("与发起绑定的群 100 不符，未绑定"));
    EXPECT_TRUE(h->noMoreSends());
    // Neither group may be bound: the asking group never saw the code, and the other group never
    // asked.
    EXPECT_TRUE(mgr().bindState(std::to_string(kGroup)).AppID.empty());
    EXPECT_TRUE(mgr().bindState(std::to_string(kOther)).AppID.empty());
    // The request still stands for the group that asked.
    h->advance(11s);
    // 11 s after the wrong post the request is still well inside its ten minutes, so a matching
    // pair from the right group completes it.
    official(kGopen, "M1", " " + code);
    h->say(kGroup, kMember, "@2854000000 " + code);
    EXPECT_EQ(h->nextReplyText(), kBound);
    EXPECT_EQ(mgr().bindState(std::to_string(kGroup)).OpenIDs[kApp], kGopen);
}

TEST_F(OffiE2E, ImagesAreUploadedButNeverFromALocalPath) {
    bindAndSwitchOn();
    h->advance(3s);
    h->engine().sendGroup(kGroup, {imageSeg("base64://iVBORw0KGgo=")});
    auto upload = nextPost();
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->kind, "files");
    EXPECT_EQ(upload->body, (Json{{"file_type", 1}, {"srv_send_msg", false}, {"file_data", "iVBORw0KGgo="}}));
    auto media = nextPost();
    ASSERT_TRUE(media);
    EXPECT_EQ(media->body["msg_type"], 7);
    EXPECT_EQ(media->body["media"]["file_info"], "ZmFrZS1maWxlLWluZm8=");
    EXPECT_TRUE(offiLogged("群 *0100 代发图片成功"));

    // A text with a picture is relayed as text only.
    h->advance(3s);
    h->engine().sendGroup(kGroup, {textSeg("签到成功"), imageSeg("https://img.example/a.png")});
    auto text = nextPost();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->body["content"], "签到成功");

    // A local file is never read: the message goes through OneBot as it was.
    std::filesystem::path secret = h->dir().path() / "secret.png";
    h->advance(3s);
    h->engine().sendGroup(kGroup, {imageSeg("file://" + secret.string())});
    auto call = h->nextSend();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->params["message"][0]["data"]["file"], "file://" + secret.string());
    EXPECT_TRUE(noMorePosts());

    // A picture the platform refuses goes through OneBot as well.
    qq.refuseGroupFiles(std::pair{400, Json{{"code", 304082}, {"message", "富媒体文件下载失败"}}});
    h->advance(3s);
    h->engine().sendGroup(kGroup, {imageSeg("https://img.example/b.png")});
    call = h->nextSend();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->params["message"][0]["data"]["file"], "https://img.example/b.png");
    EXPECT_TRUE(offiLogged("图片代发失败"));
}

TEST_F(OffiE2E, AMentionBecomesTheLearntOpenIDAndMemberTextCannotForgeOne) {
    bindAndSwitchOn();
    // The two copies differ by a blank inside the text and are still matched, so the comparison
    // does not depend on spacing.
    h->say(kGroup, kMember, "今天 天气不错");
    official(kGopen, "MEMBER_E7A1", "今天天气不错");
    ASSERT_EQ(relay->binder().memberOpenID(kApp, kGroup, kMember), "MEMBER_E7A1");
    h->advance(3s);
    h->engine().sendGroup(kGroup, {atSeg(kMember), textSeg(" 你好 <qqbot-at-everyone /> "), atSeg(40004)});
    auto post = nextPost();
    ASSERT_TRUE(post);
    // The member whose OpenID was learnt becomes a platform mention. The tag typed inside the text
    // gets a full-width "＜" and stays plain text, and the unknown member 40004 is written as
    // "@40004".
    EXPECT_EQ(post->body["content"], "<qqbot-at-user id=\"MEMBER_E7A1\" /> 你好 ＜qqbot-at-everyone /> @40004");
}

TEST_F(OffiE2E, LearningNeedsOneClearPairAndNeverMovesABinding) {
    bindAndSwitchOn();
    // One character teaches nothing; the same sentence from two members is ambiguous.
    h->say(kGroup, 30006, "好");
    official(kGopen, "M_SHORT", "好");
    h->say(kGroup, 30004, "收到收到");
    h->say(kGroup, 30005, "收到收到");
    official(kGopen, "M_TWICE", "收到收到");
    // None of the candidates may be given an OpenID; a wrong pairing would later mention the wrong
    // person.
    EXPECT_TRUE(relay->binder().memberOpenID(kApp, kGroup, 30006).empty());
    EXPECT_TRUE(relay->binder().memberOpenID(kApp, kGroup, 30004).empty());
    EXPECT_TRUE(relay->binder().memberOpenID(kApp, kGroup, 30005).empty());

    // A text coincidence with another OpenID does not rebind the group.
    h->say(kGroup, kMember, "换个话题吧");
    official("FFFF00009999", "M_X", "换个话题吧");
    EXPECT_TRUE(offiLogged("实测的 openID 与绑定不符，未修改绑定"));
    // A mismatch is only logged. Both the stored OpenID and its verified mark stay as the
    // code-based binding left them.
    EXPECT_EQ(mgr().bindState(std::to_string(kGroup)).OpenIDs[kApp], kGopen);
    EXPECT_TRUE(mgr().verifiedOpen(kApp, std::to_string(kGroup), kGopen));
}

TEST_F(OffiE2E, AnUnverifiedBindingWaitsForOneObservedMessage) {
    ASSERT_TRUE(mgr().updateGroup("300", [](OffiGroupState& s) {
        s.AppID = kApp;
        s.On = true;
        s.OpenIDs[kApp] = "A1B2C3D4E5F60300";
    }));
    h->switchOn(300);
    for (int i = 0; i < 2; ++i) {
        h->engine().sendGroup(300, {textSeg("通知")});
        EXPECT_EQ(h->nextReplyText(), "通知");
    }
    int warnings = 0;
    for (const auto& e : h->app().offiLog().Snapshot())
        if (e.text.find("群 300 的官机 *0405 绑定尚未经实测验证") != std::string::npos) ++warnings;
    EXPECT_EQ(warnings, 1);
    h->say(300, kMember, "大家早上好");
    official("A1B2C3D4E5F60300", "M3", "大家早上好");
    h->engine().sendGroup(300, {textSeg("通知")});
    auto post = nextPost();
    ASSERT_TRUE(post);
    EXPECT_EQ(post->groupOpenID, "A1B2C3D4E5F60300");
}

TEST_F(OffiE2E, APlatformFailureFallsBackToOneBotAtOnceAndRepeatedOnesRestTheRelay) {
    bindAndSwitchOn();
    qq.refuseGroupMessages(std::pair{500, Json{{"code", 22009}, {"message", "msg limit exceed"}}});
    for (int i = 1; i <= 3; ++i) {
        h->advance(3s);
        const auto started = std::chrono::steady_clock::now();
        h->engine().sendGroup(kGroup, {textSeg("第" + std::to_string(i) + "条")});
        EXPECT_EQ(h->nextReplyText(), "第" + std::to_string(i) + "条");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        ASSERT_TRUE(nextPost()) << "the relay tried first";
    }
    EXPECT_TRUE(offiLogged("代发失败: HTTP 500 code=22009 msg limit exceed（已降级机器号发送）"));
    EXPECT_TRUE(offiLogged("官机 *0405 连续 3 次代发失败，暂停代发 5m0s（期间由机器号发送）"));

    // Resting: OneBot sends without asking the platform.
    qq.refuseGroupMessages(std::nullopt);
    h->advance(3s);
    h->engine().sendGroup(kGroup, {textSeg("休息中")});
    EXPECT_EQ(h->nextReplyText(), "休息中");
    EXPECT_TRUE(noMorePosts());

    h->advance(5min);
    h->engine().sendGroup(kGroup, {textSeg("恢复了")});
    auto post = nextPost();
    ASSERT_TRUE(post);
    EXPECT_EQ(post->body["content"], "恢复了");
    EXPECT_TRUE(h->noMoreSends());
}

TEST_F(OffiE2E, TheRelayedEchoIsNeitherCountedNorPunished) {
    h->switchOn(kGroup, [](core::GroupCfg& g) {
        g.detect_on = true;
        g.fuzzy = {"广告"};
        g.stats_on = true;
    });
    bindAndSwitchOn();
    const int64_t inBefore = h->bot().stats().snapshot().msgIn;
    for (int i = 1; i <= 2; ++i) {
        h->advance(3s);
        const std::string text = "本群禁止广告" + std::to_string(i);
        h->engine().sendGroup(kGroup, {textSeg(text)});
        ASSERT_TRUE(nextPost());
        h->say(kGroup, kOfficialQQ, text);
    }
    // Two echoes agree: from now on the official bot's number speaks for it, whatever it says.
    EXPECT_EQ(relay->relayer().officialQQ(kApp), kOfficialQQ);
    h->say(kGroup, kOfficialQQ, "[图片] 广告位");
    EXPECT_EQ(h->bot().stats().snapshot().msgIn, inBefore);
    EXPECT_TRUE(h->server().calls("delete_msg").empty());
    EXPECT_FALSE(h->logged("群 100 | 用户2854000000"));

    // A member saying the same is another matter.
    h->say(kGroup, kMember, "本群禁止广告1");
    EXPECT_TRUE(h->server().waitForCall("delete_msg"));
    EXPECT_EQ(h->bot().stats().snapshot().msgIn, inBefore + 1);
}

TEST_F(OffiE2E, GroupCommandsCheckRightsAndAnswer) {
    using Step = EngineHarness::ReplyStep;
    // The order matters, since steps build on the state left by earlier ones: "默认" reports the
    // 600*100 set two steps before, and the second "清除图片" finds nothing to clear. 99*100 fails
    // because the width must be at least 100. An empty expected text means no reply. The group is
    // not bound, so the answers go through OneBot.
    h->expectReplies(kGroup, {
        Step{kMember, "member", "开接入", "权限不足：需要群主或全局主人身份"},
        Step{kMember, "admin", "切换官方MD", "权限不足：需要群主或全局主人身份"},
        Step{kOwner, "owner", "开接入", "本群尚未绑定官机\n请先发送「绑定官机」"},
        Step{kOwner, "owner", "关接入", "官机接入当前已关"},
        Step{kOwner, "owner", "切换官方MD",
             "官机代发模式已切换为：官方MD\n回复将以精美Markdown排版发送\n（发送「设置图片+链接」可配置顶图）"},
        Step{kOwner, "owner", "切换官方MD", "官机代发模式当前已是官方MD"},
        Step{kOwner, "owner", "切换官机文字", "官机代发模式已切换为：文字"},
        Step{kOwner, "owner", "切换官机文字", "官机代发模式当前已是文字"},
        Step{kOwner, "owner", "设置图片example.com/x.png", "链接格式不正确\n需以 http:// 或 https:// 开头"},
        Step{kOwner, "owner", "设置图片 https://img.example/top.png", "官方MD顶图已更新\nhttps://img.example/top.png"},
        Step{kOwner, "owner", "设置图比例600x100", "MD顶图比例已设置：600*100\n（宽600px 高100px）"},
        Step{kOwner, "owner", "设置图比例99*100",
             "比例格式不正确\n用法：设置图比例宽*高\n例：设置图比例600*100（宽600px 高100px）\n范围：宽100-2000 高50-1500"},
        Step{kOwner, "owner", "设置图比例默认",
             "当前MD顶图比例：600*100\n\n用法：设置图比例宽*高\n例：设置图比例600*100\n（即宽600px 高100px）"},
        Step{kOwner, "owner", "清除图片", "已清除官方MD顶图\n（MD回复不再显示顶图）"},
        Step{kOwner, "owner", "清除图片", "本群尚未设置官方MD顶图"},
        Step{kOwner, "owner", "设置图片跳过",
             "图文消息已设置为：跳过官机\n带图文的消息（签到/进群提示带头像等）将改用普通机器人发送\n（图片正常显示，官机仅代发纯文字消息）"},
        Step{kOwner, "owner", "绑定官机+2", "序号选择请直接回复：绑定官机2"},
        Step{kOwner, "owner", "绑定官机abc", "用法：绑定官机 / 绑定官机+AppID（序号请回复 绑定官机1）"},
        Step{kOwner, "owner", "绑定官机3", "未找到在线官机：3"},
        Step{kOwner, "owner", "解绑官机", "本群当前未绑定官机"},
        // A bot serves many groups: only a master renames it.
        Step{kOwner, "owner", "设置官机名小助手", "权限不足：需要全局主人身份"},
        Step{test::kMaster, "member", "设置官机名小助手", "已设置官机昵称：*0405 → 小助手"},
        Step{kOwner, "owner", "查在线官机", "Lumeris · 官机状态\n-\n1. [在线] *0405 · 小助手 · 绑定 0 群"},
        Step{kOwner, "owner", "官机说点什么", ""},
    });
    OffiGroupState st = mgr().bindState(std::to_string(kGroup));
    EXPECT_EQ(st.Mode, "text");
    // The size was entered as 600x100 and is stored with "*". The refused and unclear entries
    // after it did not change it.
    EXPECT_EQ(st.ImgSize, "600*100");
    EXPECT_EQ(st.ImgAct, "skip");
    EXPECT_TRUE(st.TopImg.empty());
    EXPECT_FALSE(st.On);

    // "绑定官机+" with the end of an AppID starts a binding with that bot.
    h->say(kGroup, kOwner, "绑定官机+0405", "owner");
    EXPECT_TRUE(h->nextReplyText().starts_with("官机绑定验证\n"));
}

TEST_F(OffiE2E, UnbindingKeepsTheLearntOpenIDsAndSaveFailuresAreReported) {
    bind(kGroup, kGopen);
    // offi.json cannot be replaced: a folder stands in its way.
    std::filesystem::path file = mgr().file();
    // A file cannot be renamed over a folder that is not empty, so each save fails while the
    // folder stands there.
    std::filesystem::remove(file);
    std::filesystem::create_directories(file / "x");
    h->say(kGroup, kOwner, "解绑官机", "owner");
    EXPECT_EQ(h->nextReplyText(), "已解绑官机 *0405\n本群消息恢复由机器号发送\n（注意：配置保存失败，重启后可能丢失）");
    // Unbinding takes effect in memory although the save failed; the reply warns about the save.
    // The OpenID is kept with the group, without being an active binding.
    OffiGroupState st = mgr().bindState(std::to_string(kGroup));
    EXPECT_TRUE(st.AppID.empty());
    EXPECT_FALSE(st.On);
    EXPECT_EQ(st.OpenIDs[kApp], kGopen);
    std::filesystem::remove_all(file);
    h->say(kGroup, kOwner, "设置图片转卡", "owner");
    EXPECT_EQ(h->nextReplyText(),
              "图文消息已设置为：转卡\n官机代发图文消息时只显示文字，不显示图片\n（避免官方接口图文拆条刷屏）");
    // With the folder gone the next change saves normally, so an earlier failure does not block
    // later saves.
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

TEST_F(OffiE2E, TwoGroupsAskingAtOnceKeepTheirOwnCodes) {
    const std::string a = askCode(kGroup);
    const std::string b = askCode(kOther);
    EXPECT_NE(a, b);
    EXPECT_EQ(relay->binder().pendingBinds(), 2u);
    // An expired request no longer binds.
    h->advance(601s);
    official(kGopen, "M1", " " + a);
    h->say(kGroup, kMember, "@2854000000 " + a);
    EXPECT_TRUE(h->noMoreSends());
    EXPECT_TRUE(mgr().bindState(std::to_string(kGroup)).AppID.empty());
}

}  // namespace
}  // namespace orvinex::offi

namespace orvinex::offi {
namespace {

TEST_F(OffiE2E, MessagesStillWaitingForTheirTurnGoThroughOneBotAtShutdown) {
    bindAndSwitchOn();
    h->engine().sendGroup(kGroup, {textSeg("排队中")});
    EXPECT_TRUE(noMorePosts());
    relay->relayer().Stop();
    EXPECT_EQ(h->nextReplyText(), "排队中");
    // Once stopped, the relay takes nothing more.
    h->engine().sendGroup(kGroup, {textSeg("之后")});
    EXPECT_EQ(h->nextReplyText(), "之后");
}

TEST(RandCode6, AlwaysSixDigits) {
    std::set<std::string> seen;
    // 2000 draws from 900 000 codes give about two repeats on average (2000² / 1 800 000), so more
    // than 1900 distinct codes leaves ample room for chance.
    for (int i = 0; i < 2000; ++i) {
        auto code = OffiBinder::randCode6();
        ASSERT_TRUE(code);
        ASSERT_EQ(code->size(), 6u) << *code;
        // Comparing as text matches comparing as numbers here, because the length was checked to
        // be six. The lower bound means that no code starts with a zero.
        ASSERT_GE(*code, "100000");
        ASSERT_LE(*code, "999999");
        seen.insert(*code);
    }
    EXPECT_GT(seen.size(), 1900u);
}

}  // namespace
}  // namespace orvinex::offi

namespace orvinex::offi {
namespace {

TEST_F(OffiE2E, ABindingThatCannotBeSavedSaysSo) {
    const std::string code = askCode(kGroup);
    std::filesystem::path file = mgr().file();
    // A folder in the file's place makes every save fail. A save of the registry running
    // in the background may write the file again between the removal and the folder, so
    // the two are repeated until the folder stands.
    std::error_code ec;
    for (int attempt = 0; attempt < 100 && !std::filesystem::is_directory(file / "x"); ++attempt) {
        std::filesystem::remove(file, ec);
        std::filesystem::create_directories(file / "x", ec);
    }
    ASSERT_TRUE(std::filesystem::is_directory(file / "x"));
    official(kGopen, "M1", " " + code);
    h->say(kGroup, kMember, "@2854000000 " + code);
    EXPECT_EQ(h->nextReplyText(), std::string(kBound) + "\n（注意：配置保存失败，重启后可能丢失）");
    // The binding holds in memory and reaches the file with the next save.
    EXPECT_EQ(mgr().bindState(std::to_string(kGroup)).AppID, kApp);
    std::filesystem::remove_all(file);
    ASSERT_TRUE(mgr().saveCfg());
    auto saved = parseOffiFile(*platform::readFile(file));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->binds["100"].OpenIDs[kApp], kGopen);
    EXPECT_EQ(saved->veri[kApp]["100"], kGopen);
}

}  // namespace
}  // namespace orvinex::offi
