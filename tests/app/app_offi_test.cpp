#include "app/app.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "offi/offi_mgr.hpp"
#include "support/fake_open_platform.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace orvinex::app {
namespace {

using namespace std::chrono_literals;

AppOptions in(const test::TempDir& dir) {
    AppOptions o;
    o.baseDir = dir.path();
    return o;
}

// The official bots inside the whole program: the platform addresses come from config.json,
// offi.json lives in the active account's data folder, and a restart brings the bots back.
TEST(AppOffi, TheConfiguredAddressesReachTheSessionsAndARestartReloadsTheBots) {
    test::TempDir dir;
    test::FakeOpenPlatform qq;
    dir.write("config.json", Json{{"offi_api_base", qq.base() + "/"},
                                  {"offi_token_base", qq.base()},
                                  {"offi_hook_scheme", "http"},
                                  {"offi_public_ip_url", qq.base() + "/ip"},
                                  {"offi_listen_host", "127.0.0.1"}}
                                 .dump());
    const auto offiFile = dir / "雾橙数据/默认账号/群数据/offi.json";
    {
        App app(in(dir));
        app.startup();
        ASSERT_NE(app.offi(), nullptr);
        ASSERT_TRUE(app.offi()->Add("1020304050", "app-secret", "", "ws", "", 0, ""));
        auto identify = qq.waitForFrame(2);
        ASSERT_TRUE(identify);
        EXPECT_EQ(identify->frame["d"]["token"], "QQBot " + qq.token());
        ASSERT_TRUE(test::waitUntil([&] { return app.offi()->onlineBot("1020304050") != nullptr; }, 5s));
        struct stat st {};
        ASSERT_EQ(::stat(offiFile.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        bool logged = false;
        for (const auto& e : app.offiLog().Snapshot()) logged = logged || e.text == "[官机·连接] *4050 鉴权通过，已就绪";
        EXPECT_TRUE(logged);
        app.shutdown();
    }
    App again(in(dir));
    again.startup();
    auto items = again.offi()->Snapshot();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].app_id, "1020304050");
    ASSERT_TRUE(qq.waitForConnections(2));
    again.shutdown();
}

}  // namespace
}  // namespace orvinex::app
