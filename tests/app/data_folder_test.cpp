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

#include <unistd.h>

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

TEST(DataFolder, WithoutAListOfItsOwnTheDataFolderUsesThePackagedOne) {
    FakeOneBot server{"tok"};
    server.script("get_login_info", Reply::ok(Json{{"user_id", test::kSelf}, {"nickname", "雾橙"}}));
    server.script("send_group_msg", Reply::ok(Json{{"message_id", 7}}));
    // The package's layout: /usr/lib/orvinex/orvinex and /usr/share/orvinex/违禁词.txt.
    TempDir prefix, output, data;
    fs::create_directories(prefix / "lib" / "orvinex");
    ASSERT_TRUE(test::copyProgram(ORVINEX_BINARY, prefix / "lib" / "orvinex"));
    prefix.write("share/orvinex/违禁词.txt", "包里的词\n");
    data.write("accounts.json", test::oneAccount(server.url()).dump());
    ChildProgram child(prefix / "lib" / "orvinex" / "orvinex", output / "out", output / "err",
                       {"--headless", "--data", data.path().string()}, false);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(server.waitForCall("get_group_list", kWait)) << output.read("out") << output.read("err");
    server.pushEvent(EngineHarness::messageEvent(kGroup, test::kMaster, "开雾橙", "member", 1));
    ASSERT_TRUE(server.waitForCall("send_group_msg", kWait));
    server.pushEvent(EngineHarness::messageEvent(kGroup, test::kMaster, "加载默认词汇", "member", 2));
    auto reply = server.waitForCall("send_group_msg", kWait, 1);
    ASSERT_TRUE(reply) << output.read("out");
    EXPECT_EQ(EngineHarness::textOf(reply->params["message"]), "已加载默认词汇 1 个（统一为模糊词）");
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

// Runs `exe` with `args` as a user who cannot write its folder: as root, as "nobody" (root
// writes anywhere); otherwise the folder is made read-only.
struct ReadOnlyRun {
    std::filesystem::path exe;
    std::vector<std::string> args;
};
ReadOnlyRun readOnly(const fs::path& home, const fs::path& userData, const std::vector<std::string>& args) {
    const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(home.parent_path(), open, fs::perm_options::add);
    fs::permissions(home, open & ~fs::perms::owner_write);
    if (::geteuid() != 0) return {home / "orvinex", args};
    EXPECT_EQ(::chown(userData.c_str(), 65534, 65534), 0);
    std::vector<std::string> wrapped = {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                        (home / "orvinex").string()};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return {"/usr/bin/setpriv", wrapped};
}

TEST(DataFolder, AProgramThatCannotWriteItsFolderKeepsItsFilesInTheUsersDataFolder) {
    if (::geteuid() == 0 && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is needed to run as another user";
    TempDir home, output, user;
    ASSERT_TRUE(test::copyProgram(ORVINEX_BINARY, home.path()));
    fs::permissions(output.path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(user.path(), fs::perms::all, fs::perm_options::add);
    const fs::path userData = user / "share";
    fs::create_directory(userData);
    ::setenv("XDG_DATA_HOME", userData.c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    const fs::path demo = userData / "orvinex" / "run-demo";
    {
        auto run = readOnly(home.path(), userData, {"--demo"});
        ChildProgram child(run.exe, output / "out", output / "err", run.args, true);
        ASSERT_TRUE(child.started());
        child.input("/quit\n");
        child.closeInput();
        int code = -1;
        ASSERT_TRUE(test::waitUntil([&] { return child.exited(&code); }, kWait)) << output.read("err");
        EXPECT_EQ(code, 0) << output.read("err");
        const std::string err = output.read("err");
        EXPECT_NE(err.find("不可写"), std::string::npos) << err;
        EXPECT_NE(err.find("文件保存在 " + demo.string()), std::string::npos) << err;
        EXPECT_NE(output.read("out").find("数据保存在 " + demo.string() + "/ 里"), std::string::npos) << output.read("out");
        EXPECT_TRUE(fs::exists(demo / "demo.log"));
        EXPECT_TRUE(fs::exists(demo / "accounts.json"));
    }
    {
        // A plain start too, in the folder itself (the demo keeps to its own inside it).
        auto run = readOnly(home.path(), userData, {"--headless"});
        ChildProgram child(run.exe, output / "out", output / "err", run.args, false);
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(test::waitUntil([&] { return fs::exists(userData / "orvinex" / "config.json"); }, kWait))
            << output.read("out") << output.read("err");
        const std::string said = "[系统] 程序所在的文件夹 " + home.path().string() + " 不可写";
        EXPECT_TRUE(test::waitUntil([&] { return output.read("out").find(said) != std::string::npos; }, kWait))
            << "said in the log too: " << output.read("out");
    }
    ::unsetenv("XDG_DATA_HOME");
    fs::permissions(home.path(), fs::perms::owner_write, fs::perm_options::add);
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
