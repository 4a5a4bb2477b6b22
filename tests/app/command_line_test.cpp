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
        {{"--help"}, 0, {"用法：orvinex [--headless | --demo | --help | --version] [--data 文件夹]", "--headless", "--demo",
                         "--version", "--data 文件夹", "$XDG_DATA_HOME/orvinex"}, {}},
        {{"-h"}, 0, {"用法：orvinex"}, {}},
        {{"--version"}, 0, {"orvinex v"}, {}},
        {{"--headless", "--version"}, 0, {"orvinex v"}, {}},
        {{"--bogus"}, 2, {}, {"orvinex：未知选项 --bogus", "用法：orvinex [--headless | --demo | --help | --version]"}},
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

}  // namespace
}  // namespace orvinex::app
