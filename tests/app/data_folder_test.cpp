// The data folder (--data DIR): the real program, run from one folder with its files in
// another, reads its accounts, default word list and group files there and writes nothing
// beside its executable; a folder it cannot use stops it with a clear error.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_program.hpp"
#include "support/engine_harness.hpp"
#include "support/fake_onebot.hpp"
#include "support/program_copy.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

#ifndef ORVINEX_BINARY
#error "ORVINEX_BINARY must name the built program"
#endif

namespace orvinex::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProgram;
using test::EngineHarness;
using test::FakeOneBot;
using test::Reply;
using test::TempDir;

constexpr int64_t kGroup = 100;
constexpr auto kWait = 20s;

std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

TEST(DataFolder, TheProgramKeepsEverythingInTheGivenFolder) {
    FakeOneBot server{"tok"};
    server.script("get_login_info", Reply::ok(Json{{"user_id", test::kSelf}, {"nickname", "雾橙"}}));
    server.script("send_group_msg", test::Responder([n = std::make_shared<std::atomic<int64_t>>(50000)](
                                                        const test::ApiCall&) {
                      return Reply::ok(Json{{"message_id", ++*n}});
                  }));
    TempDir home, output, parent;
    ASSERT_TRUE(test::copyProgram(ORVINEX_BINARY, home.path()));
    const fs::path exe = home / "orvinex";
    const fs::path data = parent / "state";
    parent.write("state/accounts.json", test::oneAccount(server.url()).dump());
    parent.write("state/违禁词.txt", "词一\n词二\n");
    // A trailing slash is the same folder.
    std::vector<std::string> args = {"--headless", "--data", data.string() + "/"};

    ChildProgram child(exe, output / "out", output / "err", args, false);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(server.waitForCall("get_group_list", kWait))
        << "the program never connected with the account of " << data << "\n"
        << output.read("out") << output.read("err");
    std::size_t sends = 0;
    auto say = [&](const std::string& text) {
        static int64_t id = 1000;
        EXPECT_EQ(server.pushEvent(EngineHarness::messageEvent(kGroup, test::kMaster, text, "member", ++id)), 1u);
        auto call = server.waitForCall("send_group_msg", kWait, sends);
        if (!call) return std::string("<none>");
        ++sends;
        return EngineHarness::textOf(call->params["message"]);
    };
    ASSERT_EQ(say("开雾橙"), "雾橙来啦！发送「雾橙菜单」查看功能吧～");
    // The default word list is the one in the data folder.
    EXPECT_EQ(say("加载默认词汇"), "已加载默认词汇 2 个（统一为模糊词）");

    const fs::path groupFile = data / "雾橙数据" / "测试" / "群数据" / (std::to_string(kGroup) + ".json");
    ASSERT_TRUE(fs::exists(groupFile)) << groupFile;
    const std::string group = parent.read("state/雾橙数据/测试/群数据/" + std::to_string(kGroup) + ".json");
    EXPECT_NE(group.find("词一"), std::string::npos) << group;
    EXPECT_TRUE(fs::exists(data / "config.json"));
    // Nothing beside the executable.
    EXPECT_EQ(namesIn(home.path()), std::set<std::string>{"orvinex"});
}

TEST(DataFolder, AMissingFolderIsCreated) {
    TempDir home, output, parent;
    ASSERT_TRUE(test::copyProgram(ORVINEX_BINARY, home.path()));
    const fs::path exe = home / "orvinex";
    const fs::path data = parent / "new" / "deeper";
    ChildProgram child(exe, output / "out", output / "err", {"--headless", "--data", data.string()}, false);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(data / "config.json"); }, kWait))
        << output.read("out") << output.read("err");
    EXPECT_EQ(namesIn(home.path()), std::set<std::string>{"orvinex"});
}

TEST(DataFolder, AFolderThatCannotBeUsedIsAClearError) {
    TempDir home, output, scratch;
    ASSERT_TRUE(test::copyProgram(ORVINEX_BINARY, home.path()));
    const fs::path exe = home / "orvinex";
    scratch.write("a-file", "x");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    } cases[] = {
        // A file where the folder should be, and a folder that would have to be made inside a file.
        {{"--headless", "--data", (scratch / "a-file").string()}, 1, "不可用"},
        {{"--headless", "--data", (scratch / "a-file" / "sub").string()}, 1, "不可用"},
        {{"--headless", "--data"}, 2, "--data 需要一个文件夹"},
        {{"--headless", "--data="}, 2, "--data 需要一个文件夹"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        ChildProgram child(exe, output / "out", output / "err", c.args, false);
        ASSERT_TRUE(child.started());
        int code = -1;
        ASSERT_TRUE(test::waitUntil([&] { return child.exited(&code); }, 10s)) << "still running: the service started";
        EXPECT_EQ(code, c.code);
        const std::string err = output.read("err");
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
        if (c.code == 1) {
            EXPECT_NE(err.find(c.args.back()), std::string::npos) << "the folder is not named: " << err;
        }
        EXPECT_EQ(output.read("out"), "");
        EXPECT_EQ(namesIn(home.path()), std::set<std::string>{"orvinex"});
    }
    EXPECT_EQ(namesIn(scratch.path()), std::set<std::string>{"a-file"});
}

}  // namespace
}  // namespace orvinex::app
