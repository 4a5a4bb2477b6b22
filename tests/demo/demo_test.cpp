// The demo: the real program run with --demo as a child process and driven through its
// standard input like an operator at the terminal, and the demo group's answers to the
// engine's actions checked one by one.

#include "demo/demo.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "demo/demo_group.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "support/child_program.hpp"
#include "support/images.hpp"
#include "support/temp_dir.hpp"
#include "support/test_output.hpp"
#include "support/wait.hpp"

#ifndef ORVINEX_BINARY
#error "ORVINEX_BINARY must name the built program"
#endif

namespace orvinex::demo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProgram;
using test::TempDir;

// Bounds every wait on the child: starting up, connecting and answering.
constexpr auto kWait = 20s;

// ---- the program, driven through its standard input -----------------------------------

class DemoProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // The terminal demo: a display would open the window (the window tests try that).
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        fs::create_directories(dir());
        ASSERT_TRUE(fs::copy_file(ORVINEX_BINARY, dir() / "orvinex", fs::copy_options::overwrite_existing))
            << "cannot copy " << ORVINEX_BINARY;
        fs::permissions(dir() / "orvinex", fs::perms(0755));
    }

    void TearDown() override {
        child_.reset();
        if (!HasFailure()) return;
        for (int run = 1; run <= runs_; ++run)
            for (const char* stream : {"out", "err"})
                std::printf("---- %s of start %d ----\n%s\n", stream, run,
                            tmp_.read("run-demo/run" + std::to_string(run) + "." + stream).c_str());
        std::printf("---- demo.log ----\n%s\n", tmp_.read("run-demo/demo.log").c_str());
    }

    // make demo runs a copy of the program in a folder named run-demo: so does the test.
    fs::path dir() const { return tmp_ / "run-demo"; }

    std::string output() const { return tmp_.read("run-demo/run" + std::to_string(runs_) + ".out"); }

    void start() {
        ++runs_;
        seen_ = 0;
        const std::string run = "run" + std::to_string(runs_);
        child_ = std::make_unique<ChildProgram>(dir() / "orvinex", dir() / (run + ".out"), dir() / (run + ".err"),
                                                std::vector<std::string>{"--demo"}, true);
        ASSERT_TRUE(child_->started()) << "fork failed";
        expect("已连上体验群");
        expect("/quit");  // the guide's last command line: the guide is out
    }

    void type(const std::string& line) { ASSERT_TRUE(child_->input(line + "\n")) << "cannot write: " << line; }

    // Waits for an output line holding `text` after the one matched last.
    void expect(const std::string& text) {
        std::size_t at = std::string::npos;
        const bool found = test::waitUntil(
            [&] {
                at = output().find(text, seen_);
                return at != std::string::npos;
            },
            kWait);
        ASSERT_TRUE(found) << "no line with 「" << text << "」 after:\n" << output().substr(seen_);
        seen_ = at + text.size();
    }

    // Waits until the program has ended by itself; its exit code.
    int waitExit() {
        int code = -1;
        EXPECT_TRUE(test::waitUntil([&] { return child_->exited(&code); }, kWait)) << "the program did not end";
        return code;
    }

    Json groupFile() const {
        auto text = platform::readFile(dir() / "雾橙数据" / "默认账号" / "群数据" /
                                       (std::to_string(kDemoGroup) + ".json"));
        if (!text) return Json();
        return Json::parse(*text, nullptr, false);
    }

    TempDir tmp_;
    std::unique_ptr<ChildProgram> child_;
    int runs_ = 0;
    std::size_t seen_ = 0;
};

TEST_F(DemoProgram, DetectionRecallsAndMutesAndAJoinIsWelcomed) {
    ASSERT_NO_FATAL_FAILURE(start());
    type("开词汇检测");
    expect("雾橙 → 群：");
    expect("已开启词汇检测");
    type("加模糊词广告");
    expect("已添加模糊词：广告");
    type("设置词汇处罚撤回禁言");
    expect("处罚模式已设置为：撤回+禁言");
    type("开词汇处罚");
    expect("已开启词汇处罚");

    type("/as 成员甲 加我看广告");
    expect("成员甲：加我看广告");
    // Recall and mute are issued one after the other: both lines, in that order.
    expect("雾橙 撤回了 成员甲 的消息");
    expect("雾橙 禁言 成员甲 10 分钟");
    // The peer holds the mute: the member cannot speak now.
    type("/as 成员甲 我还能说话吗");
    expect("成员甲 正在禁言中");
    // The owner lifts the mute with the admin command, naming the member as in a QQ client.
    type("解禁@成员甲");
    expect("雾橙 解除了 成员甲 的禁言");
    // A message without the word stays.
    type("/as 成员乙 今天天气不错");
    expect("成员乙：今天天气不错");

    type("开进群提示");
    expect("已开启进群提示");
    type("/join 小新");
    expect("小新 加入了本群");
    expect("雾橙 → 群：欢迎 @小新 加入 雾橙体验群！");

    type("/quit");
    EXPECT_EQ(waitExit(), 0);
    const std::string out = output();
    // What the operator saw, to read.
    test::writeOutput("demo_transcript.txt", out);
    EXPECT_EQ(out.find("（错误）"), std::string::npos) << "an error reached the terminal";
    EXPECT_EQ(out.find("撤回了 成员乙"), std::string::npos) << "a clean message was recalled";

    // What the operator switched on is on disk.
    const Json cfg = groupFile();
    ASSERT_TRUE(cfg.is_object()) << "no group file";
    EXPECT_EQ(cfg.value("script_on", false), true);
    EXPECT_EQ(cfg.value("detect_on", false), true);
    EXPECT_EQ(cfg.value("join_notice_on", false), true);
    EXPECT_EQ(cfg["fuzzy"], Json::array({"广告"}));
}

TEST_F(DemoProgram, ARightVerificationAnswerIsAnsweredAndThePeerListsOpenRequests) {
    ASSERT_NO_FATAL_FAILURE(start());
    type("开入群验证码");
    expect("已开启入群验证");
    type("/join 小美");
    expect("验证内容：【 ");
    std::string code;
    ASSERT_TRUE(test::waitUntil([&] {
        const std::string out = output();
        const auto at = out.rfind("验证内容：【 ");
        const auto end = at == std::string::npos ? at : out.find(" 】", at);
        if (end == std::string::npos) return false;
        code = out.substr(at + std::string("验证内容：【 ").size(), end - at - std::string("验证内容：【 ").size());
        return true;
    }, kWait));
    type("/as 小美 " + code);
    expect("验证通过");
    expect("欢迎加入本群");
    type("/quit");
    EXPECT_EQ(waitExit(), 0);
    // The engine's look for join requests left open while it was away is answered.
    EXPECT_EQ(output().find("不支持的接口"), std::string::npos) << output();
}

TEST_F(DemoProgram, ASecondStartKeepsTheGroupAndEndsWithTheInput) {
    ASSERT_NO_FATAL_FAILURE(start());
    type("加模糊词广告");
    expect("已添加模糊词：广告");
    child_->closeInput();
    EXPECT_EQ(waitExit(), 0);

    // The peer listens on a new port with a new token: the account follows it, and the
    // group's settings are those of the first run.
    ASSERT_NO_FATAL_FAILURE(start());
    type("查所有词");
    expect("模糊词（1 个）：广告");
    // A join request asked about in the group and approved there: the peer lets her in.
    type("开入群询问");
    expect("已开启入群询问");
    type("/request 小红 我是小明介绍来的");
    expect("小红 申请加入本群");
    expect("【新人申请入群询问】");
    expect("理由：我是小明介绍来的");
    type("同意1");
    expect("雾橙 同意了 小红 的入群申请");
    type("/as 小红 大家好");
    expect("小红：大家好");
    type("/quit");
    EXPECT_EQ(waitExit(), 0);
    auto accounts = platform::readFile(dir() / "accounts.json");
    ASSERT_TRUE(accounts);
    EXPECT_EQ(fs::status(dir() / "accounts.json").permissions() & fs::perms::all, fs::perms(0600));
}

TEST_F(DemoProgram, AScriptPipedInGetsItsAnswersBeforeTheEnd) {
    ASSERT_NO_FATAL_FAILURE(start());
    // All lines in one write, the end of the input right behind them.
    ASSERT_TRUE(child_->input("开词汇检测\n加精准词外挂\n/as 成员乙 外挂\n"));
    child_->closeInput();
    EXPECT_EQ(waitExit(), 0);
    expect("已开启词汇检测");
    expect("已添加精准词：外挂");
    expect("雾橙 撤回了 成员乙 的消息");
}

TEST_F(DemoProgram, AnImageHoldingAQrCodeIsRecalledAndTheEnginesImagesAreSaved) {
    ASSERT_NO_FATAL_FAILURE(start());
    const fs::path qr = tmp_ / "qr.png";
    ASSERT_TRUE(platform::writeFileAtomic(qr, test::encodePng(test::qrCode("https://example.com/join", 6))));
    const fs::path photo = tmp_ / "photo.png";
    ASSERT_TRUE(platform::writeFileAtomic(photo, test::encodePng(test::photoLike(320, 240))));
    type("开二维码撤回");
    expect("二维码撤回");
    type("/img 成员乙 " + photo.string());
    expect("成员乙 发了一张图片");
    type("/img 成员甲 " + qr.string());
    expect("成员甲 发了一张图片");
    expect("雾橙 撤回了 成员甲 的消息");
    EXPECT_EQ(output().find("撤回了 成员乙"), std::string::npos) << "a photo without a code was recalled";
    // In image reply mode the check-in card is drawn (the avatar from the demo's own
    // service) and saved where the line says.
    type("切换图片回复");
    expect("雾橙 → 群：[图片 ");
    type("签到");
    expect("雾橙 → 群：[图片 ");
    const std::string out = output();
    const std::size_t end = out.find(']', seen_);
    ASSERT_NE(end, std::string::npos);
    const fs::path card = out.substr(seen_, end - seen_);
    EXPECT_EQ(card.parent_path(), dir() / "demo-images");
    auto jpeg = platform::readFile(card);
    ASSERT_TRUE(jpeg) << card;
    EXPECT_TRUE(jpeg->starts_with("\xFF\xD8\xFF")) << "not a JPEG";
    test::writeJpegOutput("demo_checkin_card.jpg", *jpeg);
    type("/img /no/such/file.png");
    expect("找不到图片文件");
    type("/as 无名氏 你好");
    expect("群里没有「无名氏」");
    type("/quit");
    EXPECT_EQ(waitExit(), 0);
}

// ---- the group model's answers ----------------------------------------------------------

class DemoGroupTest : public ::testing::Test {
protected:
    int64_t idOf(const std::string& name) const {
        auto m = group_.member(name);
        return m ? m->id : 0;
    }

    TempDir tmp_;
    DemoGroup group_{DemoGroupOptions{tmp_ / "images"}};
};

TEST_F(DemoGroupTest, RefusalsAreThoseOfARealImplementation) {
    struct Case {
        const char* what;
        std::string action;
        Json params;
        int retcode;
        std::string message;
    };
    const int64_t g = kDemoGroup;
    const std::vector<Case> cases = {
        {"mute the owner", "set_group_ban", {{"group_id", g}, {"user_id", kDemoOwner}, {"duration", 60}}, 1200,
         "cannot ban owner"},
        {"mute an admin", "set_group_ban", {{"group_id", g}, {"user_id", idOf("管理小王")}, {"duration", 60}}, 1200,
         "cannot ban admin"},
        {"mute a stranger", "set_group_ban", {{"group_id", g}, {"user_id", 42}, {"duration", 60}}, 1200,
         "user not in group"},
        {"kick the owner", "set_group_kick", {{"group_id", g}, {"user_id", kDemoOwner}}, 1200, "cannot kick owner"},
        {"recall an unknown message", "delete_msg", {{"message_id", 999999}}, 1200, "Recall failed"},
        {"decide an unknown request", "set_group_add_request", {{"flag", "nope"}, {"approve", true}}, 1200,
         "No such request"},
        {"send to another group", "send_group_msg", {{"group_id", 1}, {"message", "hi"}}, 1200, "group not found"},
        {"an action nobody knows", "get_cookies", Json::object(), 1404, "不支持的API get_cookies"},
    };
    for (const auto& c : cases) {
        ActionOutcome o = group_.handle(c.action, c.params);
        EXPECT_EQ(o.retcode, c.retcode) << c.what;
        EXPECT_EQ(o.message, c.message) << c.what;
        EXPECT_TRUE(o.events.empty()) << c.what;
    }
    EXPECT_EQ(group_.members().size(), 5u) << "a refused action changed the group";
}

TEST_F(DemoGroupTest, ActionsChangeTheGroup) {
    const int64_t jia = idOf("成员甲");
    // A message, recalled once; the second recall fails like on a real peer.
    auto said = group_.say("成员甲", "你好");
    ASSERT_TRUE(said);
    const int64_t mid = said->events.at(0)["message_id"];
    EXPECT_EQ(said->events[0]["sender"]["role"], "member");
    EXPECT_EQ(group_.handle("delete_msg", {{"message_id", mid}}).lines, std::vector<std::string>{"雾橙 撤回了 成员甲 的消息"});
    EXPECT_EQ(group_.handle("delete_msg", {{"message_id", mid}}).retcode, 1200);
    // The owner's messages are out of an admin bot's reach.
    auto owner = group_.say(std::string(kDemoOwnerName), "大家好");
    ASSERT_TRUE(owner);
    EXPECT_EQ(group_.handle("delete_msg", {{"message_id", owner->events.at(0)["message_id"]}}).retcode, 1200);

    // Muted for two hours, then free again.
    auto ban = group_.handle("set_group_ban", {{"group_id", kDemoGroup}, {"user_id", jia}, {"duration", 7200}});
    EXPECT_EQ(ban.lines, std::vector<std::string>{"雾橙 禁言 成员甲 2 小时"});
    EXPECT_FALSE(group_.say("成员甲", "hello"));
    group_.handle("set_group_ban", {{"group_id", kDemoGroup}, {"user_id", std::to_string(jia)}, {"duration", 0}});
    EXPECT_TRUE(group_.say("成员甲", "hello"));

    // "@NAME" of a member is sent as a mention; an unknown name stays text.
    auto mention = group_.say(std::string(kDemoOwnerName), "禁言@成员甲 10 @路人 ");
    ASSERT_TRUE(mention);
    EXPECT_EQ(mention->events.at(0)["message"],
              Json::parse(R"([{"type":"text","data":{"text":"禁言"}},)"
                          R"({"type":"at","data":{"qq":")" + std::to_string(jia) + R"(","name":"成员甲"}},)"
                          R"({"type":"text","data":{"text":" 10 @路人 "}}])"));
    EXPECT_EQ(mention->events[0]["raw_message"], "禁言[CQ:at,qq=" + std::to_string(jia) + "] 10 @路人 ");

    // A kick removes the member and raises the notice a real peer sends.
    auto kick = group_.handle("set_group_kick", {{"group_id", kDemoGroup}, {"user_id", jia}});
    ASSERT_EQ(kick.retcode, 0);
    ASSERT_EQ(kick.events.size(), 1u);
    EXPECT_EQ(kick.events[0]["notice_type"], "group_decrease");
    EXPECT_EQ(kick.events[0]["sub_type"], "kick");
    EXPECT_EQ(kick.events[0]["operator_id"], kDemoSelf);
    EXPECT_FALSE(group_.member("成员甲"));
    EXPECT_EQ(group_.handle("get_group_info", {{"group_id", kDemoGroup}}).data["member_count"], 4);

    // A join request, approved: the newcomer is a member and the join is announced.
    auto asked = group_.request("小红", "朋友介绍");
    ASSERT_TRUE(asked);
    const Json req = asked->events.at(0);
    EXPECT_EQ(req["post_type"], "request");
    EXPECT_EQ(req["comment"], "朋友介绍");
    auto approved = group_.handle("set_group_add_request",
                                  {{"flag", req["flag"]}, {"sub_type", "add"}, {"approve", true}});
    ASSERT_EQ(approved.events.size(), 1u);
    EXPECT_EQ(approved.events[0]["notice_type"], "group_increase");
    EXPECT_EQ(approved.events[0]["user_id"], req["user_id"]);
    ASSERT_TRUE(group_.member("小红"));
    auto info = group_.handle("get_group_member_info", {{"group_id", kDemoGroup}, {"user_id", req["user_id"]}});
    EXPECT_EQ(info.data["nickname"], "小红");
    EXPECT_EQ(info.data["role"], "member");

    // A rejected one changes nothing but says why.
    auto other = group_.request("小黑", "");
    ASSERT_TRUE(other);
    auto rejected = group_.handle("set_group_add_request", {{"flag", other->events.at(0)["flag"]},
                                                            {"approve", false},
                                                            {"reason", "等级不足"}});
    EXPECT_EQ(rejected.lines, std::vector<std::string>{"雾橙 拒绝了 小黑 的入群申请（理由：等级不足）"});
    EXPECT_FALSE(group_.member("小黑"));
}

TEST_F(DemoGroupTest, SentMessagesAreShownAndTheirImagesSaved) {
    const std::string jpeg = test::encodeJpegFile(test::photoLike(64, 48));
    auto asked = group_.say("成员乙", "签到");
    ASSERT_TRUE(asked);
    const std::string asking = asked->events.at(0)["message_id"].dump();
    Json message = Json::array({Json{{"type", "reply"}, {"data", {{"id", asking}}}},
                                Json{{"type", "at"}, {"data", {{"qq", std::to_string(idOf("成员乙"))}}}},
                                Json{{"type", "text"}, {"data", {{"text", " 签到成功\n第 1 名"}}}},
                                Json{{"type", "image"}, {"data", {{"file", "base64://" + platform::base64Encode(jpeg)}}}}});
    auto sent = group_.handle("send_group_msg", {{"group_id", kDemoGroup}, {"message", message}});
    ASSERT_EQ(sent.retcode, 0);
    EXPECT_TRUE(sent.data["message_id"].is_number_integer());
    ASSERT_EQ(sent.lines.size(), 1u);
    const std::string& line = sent.lines[0];
    EXPECT_TRUE(line.starts_with("雾橙 → 群：[回复 成员乙] @成员乙 签到成功\n    第 1 名[图片 ")) << line;
    const fs::path saved = tmp_ / "images" / "sent-1.jpg";
    EXPECT_NE(line.find(saved.string()), std::string::npos) << line;
    EXPECT_EQ(platform::readFile(saved).value_or(""), jpeg);
    // Bad image data is named, never fatal.
    auto bad = group_.handle("send_group_msg",
                             {{"group_id", kDemoGroup}, {"message", {{{"type", "image"}, {"data", {{"file", "base64://***"}}}}}}});
    EXPECT_EQ(bad.lines, std::vector<std::string>{"雾橙 → 群：[图片 （图片数据无法解码）]"});
}

TEST(DemoRestart, NumbersAndImagesCarryOnFromTheLastRun) {
    TempDir tmp;
    const DemoGroupOptions options{tmp / "images", 10u << 20, tmp / "demo-group.json"};
    const std::string jpeg = test::encodeJpegFile(test::photoLike(32, 24));
    const Json image = Json::array({Json{{"type", "image"}, {"data", {{"file", "base64://" + platform::base64Encode(jpeg)}}}}});
    const fs::path photo = tmp.write("photo.jpg", jpeg);
    int64_t xiaomei = 0;
    {
        DemoGroup first(options);
        ASSERT_TRUE(first.join("小美"));
        xiaomei = first.member("小美")->id;
        ASSERT_EQ(first.handle("set_group_card", {{"group_id", kDemoGroup}, {"user_id", xiaomei}, {"card", "美美"}}).retcode, 0);
        ASSERT_EQ(first.handle("send_group_msg", {{"group_id", kDemoGroup}, {"message", image}}).retcode, 0);
        ASSERT_TRUE(first.postImage("小美", photo));
    }
    DemoGroup second(options);
    // The members come back as they were, with their numbers and cards.
    ASSERT_TRUE(second.member("小美"));
    EXPECT_EQ(second.member("小美")->id, xiaomei);
    EXPECT_EQ(second.member("小美")->card, "美美");
    // A newcomer gets a number nobody had.
    ASSERT_TRUE(second.join("阿珍"));
    const int64_t azhen = second.member("阿珍")->id;
    for (const auto& m : second.members())
        if (m.name != "阿珍") EXPECT_NE(m.id, azhen) << m.name;
    EXPECT_GT(azhen, xiaomei);
    // Images are numbered on: the last run's stay as they were.
    auto sent = second.handle("send_group_msg", {{"group_id", kDemoGroup}, {"message", image}});
    ASSERT_EQ(sent.lines.size(), 1u);
    EXPECT_NE(sent.lines[0].find("sent-2.jpg"), std::string::npos) << sent.lines[0];
    ASSERT_TRUE(second.postImage("阿珍", photo));
    EXPECT_TRUE(fs::exists(tmp / "images" / "sent-1.jpg"));
    EXPECT_TRUE(fs::exists(tmp / "images" / "posted-1.jpg"));
    EXPECT_TRUE(fs::exists(tmp / "images" / "posted-2.jpg"));

    // A damaged file is kept aside and the group starts as new.
    tmp.write("demo-group.json", "{not json");
    DemoGroup third(options);
    EXPECT_FALSE(third.member("小美"));
    EXPECT_EQ(tmp.read("demo-group.json.bad"), "{not json");
}

TEST(DemoFolder, NeverTheFolderOfARealAccount) {
    EXPECT_EQ(demoFolder("/opt/orvinex/run-demo"), fs::path("/opt/orvinex/run-demo"));
    EXPECT_EQ(demoFolder("/opt/orvinex/run"), fs::path("/opt/orvinex/run/run-demo"));
}

}  // namespace
}  // namespace orvinex::demo
