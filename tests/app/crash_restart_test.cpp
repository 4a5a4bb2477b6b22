// The real program, run as a child process against the fake OneBot server, killed with
// SIGKILL right after it acknowledged a change and started again: whatever it acknowledged
// must still be in force after the restart.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_program.hpp"
#include "support/engine_harness.hpp"
#include "support/fake_onebot.hpp"
#include "support/program_copy.hpp"
#include "support/temp_dir.hpp"

#ifndef ORVINEX_BINARY
#error "ORVINEX_BINARY must name the built program"
#endif

namespace orvinex::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ApiCall;
using test::ChildProgram;
using test::EngineHarness;
using test::FakeOneBot;
using test::Reply;
using test::TempDir;

constexpr int64_t kGroup = 100;
constexpr int64_t kMember = 20002;
// Bounds every wait on the child: starting up, connecting and answering.
constexpr auto kWait = 20s;

class CrashRestart : public ::testing::Test {
protected:
    void SetUp() override {
        server_.script("get_login_info", Reply::ok(Json{{"user_id", test::kSelf}, {"nickname", "雾橙"}}));
        server_.script("send_group_msg",
                       test::Responder([n = std::make_shared<std::atomic<int64_t>>(50000)](const ApiCall&) {
                           return Reply::ok(Json{{"message_id", ++*n}});
                       }));
        // The program keeps its files beside its executable: it runs from a copy here.
        ASSERT_TRUE(test::copyProgram(ORVINEX_BINARY, dir_.path())) << "cannot copy " << ORVINEX_BINARY;
        dir_.write("accounts.json", test::oneAccount(server_.url()).dump());
    }

    void TearDown() override {
        child_.reset();
        if (!HasFailure()) return;
        for (int run = 1; run <= runs_; ++run)
            for (const char* stream : {"out", "err"}) {
                const std::string name = "run" + std::to_string(run) + "." + stream;
                std::printf("---- %s of start %d ----\n%s\n", stream, run, dir_.read(name).c_str());
            }
    }

    fs::path exe() const { return dir_ / "orvinex"; }

    // Starts the program and waits until it is connected and has asked who it is and which
    // groups and friends it has; by then it handles group messages.
    void start() {
        ++runs_;
        const std::string run = "run" + std::to_string(runs_);
        child_ = std::make_unique<ChildProgram>(exe(), dir_ / (run + ".out"), dir_ / (run + ".err"));
        ASSERT_TRUE(child_->started()) << "fork failed";
        const std::size_t nth = static_cast<std::size_t>(runs_ - 1);
        ASSERT_TRUE(server_.waitForAccepted(static_cast<std::size_t>(runs_), kWait))
            << "start " << runs_ << ": the program never connected";
        // The connection of a killed run is gone before a message is pushed.
        ASSERT_TRUE(server_.waitForOpenConnections(1, kWait)) << "start " << runs_ << ": more than one connection";
        for (const char* action : {"get_login_info", "get_group_list", "get_friend_list"})
            ASSERT_TRUE(server_.waitForCall(action, kWait, nth))
                << "start " << runs_ << ": the program never called " << action;
    }

    // SIGKILL the program at once.
    void crash() { child_->kill(); }

    // Pushes a group message and returns its id.
    int64_t say(int64_t user, const std::string& text, const std::string& role) {
        const int64_t id = ++messageId_;
        EXPECT_EQ(server_.pushEvent(EngineHarness::messageEvent(kGroup, user, text, role, id)), 1u)
            << "no open connection for " << text;
        return id;
    }

    // The text of the next send_group_msg (in order), or "<none>" after the bounded wait.
    std::string nextReply() {
        auto call = server_.waitForCall("send_group_msg", kWait, sends_);
        if (!call) return "<none>";
        ++sends_;
        EXPECT_EQ(call->params["group_id"], kGroup);
        return EngineHarness::textOf(call->params["message"]);
    }

    TempDir dir_;
    FakeOneBot server_{"tok"};
    std::unique_ptr<ChildProgram> child_;
    int runs_ = 0;
    std::size_t sends_ = 0;
    int64_t messageId_ = 1000;
};

TEST_F(CrashRestart, SwitchingTheBotOnSurvivesAKillRightAfterTheReply) {
    ASSERT_NO_FATAL_FAILURE(start());
    say(test::kMaster, "开雾橙", "member");
    ASSERT_EQ(nextReply(), "雾橙来啦！发送「雾橙菜单」查看功能吧～");
    crash();

    ASSERT_NO_FATAL_FAILURE(start());
    say(kMember, "雾橙菜单", "member");
    const std::string menu = nextReply();
    EXPECT_NE(menu, "<none>") << "the bot is off in the group after the restart";
    EXPECT_NE(menu.find("雾橙"), std::string::npos) << menu;
}

TEST_F(CrashRestart, AnAddedWordSurvivesAKillRightAfterTheReply) {
    ASSERT_NO_FATAL_FAILURE(start());
    say(test::kMaster, "开雾橙", "member");
    ASSERT_NE(nextReply(), "<none>");
    say(test::kMaster, "开词汇检测", "member");
    ASSERT_EQ(nextReply(), "已开启词汇检测");
    say(test::kMaster, "加模糊词测试词", "member");
    ASSERT_EQ(nextReply(), "已添加模糊词：测试词");
    crash();

    ASSERT_NO_FATAL_FAILURE(start());
    const int64_t id = say(kMember, "这是测试词", "member");
    auto deleted = server_.waitForCall("delete_msg", kWait);
    ASSERT_TRUE(deleted) << "the member's message was not recalled after the restart";
    EXPECT_EQ(deleted->params["message_id"], id);
}

}  // namespace
}  // namespace orvinex::app
