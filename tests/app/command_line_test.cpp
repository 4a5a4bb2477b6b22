// The program's options: --help and --version answer and end, a wrong option gets the
// usage and exit status 2; none of them starts the service or writes a file.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/child_program.hpp"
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

std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.insert(fs::relative(e.path(), dir).string());
    return names;
}

TEST(CommandLine, HelpVersionAndWrongOptionsTouchNoFile) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> out;  // parts of standard output
        std::vector<std::string> err;  // parts of standard error
    } cases[] = {
        {{"--help"}, 0, {"用法：orvinex [--headless | --demo | --reset-password | --help | --version] [--data 文件夹]",
                         "--headless", "--demo", "--version", "--reset-password", "--data 文件夹", "$XDG_DATA_HOME/orvinex"}, {}},
        {{"-h"}, 0, {"用法：orvinex"}, {}},
        {{"--version"}, 0, {"orvinex v"}, {}},
        {{"--headless", "--version"}, 0, {"orvinex v"}, {}},
        {{"--bogus"}, 2, {}, {"orvinex：未知选项 --bogus", "用法：orvinex [--headless | --demo | --reset-password | --help | --version]"}},
        {{"headless"}, 2, {}, {"未知选项 headless"}},
        {{"--demo", "-x"}, 2, {}, {"未知选项 -x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        test::TempDir home, output;
        ASSERT_TRUE(test::copyProgram(ORVINEX_BINARY, home.path()));
        const fs::path exe = home / "orvinex";
        test::ChildProgram child(exe, output / "out", output / "err", c.args, false);
        ASSERT_TRUE(child.started());
        int code = -1;
        ASSERT_TRUE(test::waitUntil([&] { return child.exited(&code); }, 10s)) << "still running: the service started";
        EXPECT_EQ(code, c.code);
        const std::string out = output.read("out"), err = output.read("err");
        for (const auto& part : c.out) EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
        for (const auto& part : c.err) EXPECT_NE(err.find(part), std::string::npos) << part << "\n" << err;
        if (c.code == 0) EXPECT_EQ(err, "");
        else EXPECT_EQ(out, "");
        EXPECT_EQ(namesIn(home.path()), std::set<std::string>{"orvinex"});
    }
}

TEST(CommandLine, ResetPasswordWritesANewRandomOneAndShowsIt) {
    test::TempDir home, output, data;
    ASSERT_TRUE(test::copyProgram(ORVINEX_BINARY, home.path()));
    const fs::path exe = home / "orvinex";
    auto run = [&](std::vector<std::string> args, int* code) {
        test::ChildProgram child(exe, output / "out", output / "err", std::move(args), false);
        EXPECT_TRUE(child.started());
        EXPECT_TRUE(test::waitUntil([&] { return child.exited(code); }, 10s));
    };
    // Without an accounts file there is nothing to reset.
    int code = -1;
    run({"--reset-password", "--data", data.path().string()}, &code);
    EXPECT_EQ(code, 1);
    EXPECT_NE(output.read("err").find("无法重设远程面板密码"), std::string::npos) << output.read("err");

    data.write("accounts.json",
               R"({"accounts":[{"name":"A","ws_url":"ws://x:1","token":"t","masters":[1],"web_port":8080,"web_pass":"old"}],"active":"A"})");
    std::set<std::string> seen;
    for (int i = 0; i < 2; ++i) {
        run({"--data", data.path().string(), "--reset-password"}, &code);
        EXPECT_EQ(code, 0) << output.read("err");
        const std::string out = output.read("out");
        const std::string before = "远程面板的新密码：";
        ASSERT_TRUE(out.starts_with(before)) << out;
        const std::string password = out.substr(before.size(), out.find('\n') - before.size());
        EXPECT_EQ(password.size(), 16u) << password;
        Json accounts = Json::parse(data.read("accounts.json"));
        EXPECT_EQ(accounts["accounts"][0]["web_pass"], password);
        EXPECT_EQ(accounts["accounts"][0]["token"], "t") << "the rest of the account stays";
        seen.insert(password);
    }
    EXPECT_EQ(seen.size(), 2u) << "each reset makes a new one";
    EXPECT_EQ(namesIn(data.path()), std::set<std::string>{"accounts.json"}) << "nothing else is started or written";
}

}  // namespace
}  // namespace orvinex::app
