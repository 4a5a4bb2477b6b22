#include "app/app.hpp"

#include "app/link_ops.hpp"

#include <gtest/gtest.h>

#include "core/group_store.hpp"
#include "platform/clock.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace orvinex::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records what the App does with a store and where it points.
class RecordingStore : public ManagedStore {
public:
    void Start() override { calls.push_back("start"); }
    void Stop() override { calls.push_back("stop"); }
    void flush() override { calls.push_back("flush"); }
    void repoint(const fs::path& d) override {
        calls.push_back("repoint");
        dir = d;
    }
    std::vector<std::string> calls;
    fs::path dir;
};

AppOptions fastOptions(const test::TempDir& dir) {
    AppOptions o;
    o.baseDir = dir.path();
    o.renameRetryPause = 1ms;
    o.webRestartDelay = 1ms;
    o.webConfigRestartDelay = 1ms;
    return o;
}

bool logged(App& app, std::string_view text) {
    for (const auto& e : app.log().Snapshot())
        if (e.text.find(text) != std::string::npos) return true;
    return false;
}

AccountDTO dto(std::string orig, std::string name, std::string url = "ws://h:1") {
    AccountDTO d;
    d.orig = std::move(orig);
    d.name = std::move(name);
    d.ws_url = std::move(url);
    return d;
}

TEST(AppStartup, FirstRunCreatesFilesAndFolders) {
    test::TempDir dir;
    App app(fastOptions(dir));
    app.startup();
    EXPECT_TRUE(fs::is_directory(dir / "雾橙数据/默认账号/群数据"));
    Json accounts = Json::parse(dir.read("accounts.json"));
    EXPECT_EQ(accounts["active"], "默认账号");
    EXPECT_EQ(accounts["accounts"][0]["ws_url"], "ws://127.0.0.1:3001");
    EXPECT_TRUE(fs::exists(dir / "config.json"));
    EXPECT_EQ(app.dataDir(), fs::path("雾橙数据/默认账号/群数据"));
    // Nothing was there to take in: the line does not say so.
    EXPECT_TRUE(logged(app, "[配置] 首次运行: 已创建默认账号「默认账号」"));
    EXPECT_FALSE(logged(app, "原配置与群数据已归入"));
    EXPECT_TRUE(logged(app, "[配置] 全局主人   未填写"));
    EXPECT_FALSE(logged(app, "配置页"));
    EXPECT_TRUE(logged(app, "[配置] 全部功能就绪"));
    app.shutdown();
}

TEST(AppStartup, TimeZoneSettingSetsTheClockAndIsAnnounced) {
    struct Case {
        const char* config;  // config.json, or null for a first run
        int hour;            // at 2026-12-15 00:30 UTC
        const char* line;
        bool refused;
    } cases[] = {
        {nullptr, 8, "[配置] 时区       Asia/Shanghai（UTC+8，现在 2026-12-15 08:30:00）", false},
        {R"({"time_zone":"UTC"})", 0, "[配置] 时区       UTC（UTC+0，现在 2026-12-15 00:30:00）", false},
        {R"({"time_zone":"America/New_York"})", 19, "[配置] 时区       America/New_York（UTC-5，现在 2026-12-14 19:30:00）", false},
        {R"({"time_zone":"Mars/Olympus"})", 8, "[配置] 时区       Asia/Shanghai（UTC+8", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config ? c.config : "first run");
        test::TempDir dir;
        if (c.config) dir.write("config.json", c.config);
        platform::VirtualClock clock;
        auto o = fastOptions(dir);
        o.clock = &clock;
        App app(o);
        app.startup();
        EXPECT_EQ(clock.localTime(clock.now()).tm_hour, c.hour);
        EXPECT_TRUE(logged(app, c.line));
        EXPECT_EQ(logged(app, "[配置] 时区 Mars/Olympus 无效"), c.refused);
        if (!c.config) EXPECT_EQ(Json::parse(dir.read("config.json"))["time_zone"], "Asia/Shanghai");
        app.shutdown();
    }
}

TEST(AppStartup, LegacyConfigAndGroupFolderMoveIntoTheDefaultAccount) {
    test::TempDir dir;
    dir.write("config.json", R"({"ws_url":"ws://old:3001","access_token":"tk","masters":[42],"web_port":8099,"web_pass":"pw"})");
    dir.write("群数据/123.json", R"({"script_on":true})");
    App app(fastOptions(dir));
    app.startup();
    EXPECT_FALSE(fs::exists(dir / "群数据"));
    EXPECT_EQ(dir.read("雾橙数据/默认账号/群数据/123.json"), R"({"script_on":true})");
    auto list = app.accounts().list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ws_url, "ws://old:3001");
    EXPECT_EQ(list[0].token, "tk");
    EXPECT_EQ(list[0].masters, "42");
    EXPECT_EQ(list[0].web_port, "8099");
    EXPECT_TRUE(list[0].active);
    EXPECT_TRUE(logged(app, "已迁移群数据至账号目录: 雾橙数据/默认账号/群数据"));
    EXPECT_TRUE(logged(app, "[配置] 首次运行: 已创建默认账号「默认账号」(原配置与群数据已归入)"));
}

// The names of the files beside `name` that hold a damaged copy of it.
std::vector<std::string> asides(const test::TempDir& dir, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with(name + ".bad-")) out.push_back(e.path().filename().string());
    return out;
}

bool loggedError(App& app, std::string_view text) {
    for (const auto& e : app.log().Snapshot())
        if (e.level == "ERROR" && e.text.find(text) != std::string::npos) return true;
    return false;
}

TEST(AppStartup, ADamagedAccountsFileIsKeptAsItIsAndTheOnlyAccountFolderStaysInUse) {
    test::TempDir dir;
    const std::string damaged = R"({"accounts": [{"name":"主号","ws_url":"ws://a:1","token":"tok)";
    dir.write("accounts.json", damaged);
    dir.write("雾橙数据/主号/群数据/123.json", R"({"script_on": true})");
    App app(fastOptions(dir));
    app.startup();
    auto list = app.accounts().list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "主号");
    EXPECT_TRUE(logged(app, "[配置] 当前账号   「主号」（数据目录 雾橙数据/主号/群数据）"));
    EXPECT_FALSE(logged(app, "首次运行"));
    EXPECT_TRUE(loggedError(app, "accounts.json 已损坏，原内容已备份为 accounts.json.bad-"));
    auto copies = asides(dir, "accounts.json");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(dir.read(copies[0]), damaged);
    app.shutdown();
    EXPECT_EQ(dir.read("accounts.json"), damaged);
}

TEST(AppStartup, ADamagedConfigIsKeptAsideAndNotWrittenOverUntilASettingChanges) {
    test::TempDir dir;
    const std::string damaged = R"({"ws_url":"ws://cfg:1","brand":"MyBrand","music_api_token":"mt","global_black":[5)";
    dir.write("config.json", damaged);
    dir.write("accounts.json",
              R"({"accounts":[{"name":"A","ws_url":"ws://a:1","token":"","masters":[],"web_port":0,"web_pass":""}],"active":"A"})");
    App app(fastOptions(dir));
    app.startup();
    EXPECT_TRUE(loggedError(app, "[配置] 加载失败: "));
    EXPECT_TRUE(loggedError(app, "config.json 已损坏，原内容已备份为 config.json.bad-"));
    auto copies = asides(dir, "config.json");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(dir.read(copies[0]), damaged);
    EXPECT_TRUE(app.config().savesBlocked());
    // The operator changes a setting: now the file is written.
    ASSERT_TRUE(app.settings().saveMusic(SettingsDTO{"http://m:1", "", "", ""}));
    EXPECT_EQ(Json::parse(dir.read("config.json"))["music_api_url"], "http://m:1");
}

TEST(AppStartup, FilesWithSecretsAreNarrowedToTheOwnerAndTheLogSaysSo) {
    test::TempDir dir;
    dir.write("config.json", R"({"ws_url":"ws://cfg:1"})");
    dir.write("accounts.json",
              R"({"accounts":[{"name":"A","ws_url":"ws://a:1","token":"t","masters":[],"web_port":0,"web_pass":"p"}],"active":"A"})");
    fs::permissions(dir / "config.json", fs::perms(0644));
    fs::permissions(dir / "accounts.json", fs::perms(0644));
    App app(fastOptions(dir));
    app.startup();
    for (const char* name : {"config.json", "accounts.json"}) {
        EXPECT_EQ(fs::status(dir / name).permissions() & fs::perms::all, fs::perms(0600)) << name;
        EXPECT_TRUE(logged(app, fmt::format("[配置] {} 含有密码或令牌，其权限已收紧为仅本用户可读写(0600)", name)));
    }
}

TEST(AppStartup, ATokenInTheOneBotAddressNeverReachesTheLog) {
    test::TempDir dir;
    dir.write("accounts.json",
              R"({"accounts":[{"name":"A","ws_url":"ws://napcat:1/?access_token=S3CRET","token":"","masters":[],"web_port":0,"web_pass":""},)"
              R"({"name":"B","ws_url":"ws://bob:pw@127.0.0.1:1","token":"","masters":[],"web_port":0,"web_pass":""}],"active":"A"})");
    App app(fastOptions(dir));
    app.startup();
    EXPECT_TRUE(logged(app, "[配置] 服务地址   ws://napcat:1/?access_token=***"));
    (void)testConnection(app, "ws://bob:pw@127.0.0.1:1/?access_token=S3CRET", "");
    EXPECT_TRUE(logged(app, "开始连接测试：ws://***@127.0.0.1:1/?access_token=***"));
    ASSERT_TRUE(app.settings().savePanel(PanelConfig{"ws://napcat:2/?access_token=S3CRET", "", "", "", ""}));
    EXPECT_TRUE(logged(app, "[配置] 配置已保存：WS 地址 ws://napcat:2/?access_token=***（全局主人 0 人）"));
    for (const auto& e : app.log().Snapshot()) {
        EXPECT_EQ(e.text.find("S3CRET"), std::string::npos) << e.text;
        EXPECT_EQ(e.text.find("bob:pw"), std::string::npos) << e.text;
    }
}

TEST(AppStartup, ADataFolderThatCannotBeWrittenIsReported) {
    if (geteuid() == 0) GTEST_SKIP() << "the superuser writes into read-only folders";
    test::TempDir dir;
    dir.write("accounts.json",
              R"({"accounts":[{"name":"A","ws_url":"ws://a:1","token":"","masters":[],"web_port":0,"web_pass":""}],"active":"A"})");
    fs::create_directories(dir / "雾橙数据/A/群数据");
    fs::permissions(dir / "雾橙数据/A/群数据", fs::perms(0555));
    App app(fastOptions(dir));
    app.startup();
    EXPECT_TRUE(loggedError(app, "群数据 无法写入，本次运行中的修改将无法保存"));
    fs::permissions(dir / "雾橙数据/A/群数据", fs::perms(0755));
}

TEST(AppStartup, ActiveAccountValuesOverrideTheConfig) {
    test::TempDir dir;
    dir.write("config.json", R"({"ws_url":"ws://cfg:1","masters":[1]})");
    dir.write("accounts.json",
              R"({"accounts":[{"name":"A","ws_url":"ws://a:1","token":"ta","masters":[7,8],"web_port":0,"web_pass":""}],"active":"A"})");
    App app(fastOptions(dir));
    app.startup();
    auto cfg = app.config().get();
    EXPECT_EQ(cfg->ws_url, "ws://a:1");
    EXPECT_EQ(cfg->access_token, "ta");
    EXPECT_EQ(cfg->masters, (std::vector<int64_t>{7, 8}));
    EXPECT_TRUE(logged(app, "[配置] 当前账号   「A」（数据目录 雾橙数据/A/群数据）"));
    EXPECT_TRUE(logged(app, "[配置] 全局主人   2 人"));
    // In memory only: config.json is not rewritten with the account's values.
    EXPECT_EQ(Json::parse(dir.read("config.json"))["ws_url"], "ws://cfg:1");
}

TEST(AppStartup, GroupStoreFollowsTheActiveAccountAndShutdownWritesPending) {
    test::TempDir dir;
    dir.write("雾橙数据/默认账号/群数据/100.json", R"({"script_on":true})");
    dir.write("accounts.json", R"({"accounts":[{"name":"默认账号","ws_url":"ws://a:1"},{"name":"B","ws_url":"ws://b:1"}],"active":"默认账号"})");
    auto opts = fastOptions(dir);
    opts.storeFlushPeriod = std::chrono::hours(1);  // only explicit flushes write
    App app(opts);
    app.startup();
    ASSERT_NE(app.groups(), nullptr);
    EXPECT_TRUE(logged(app, "[配置] 群组配置   1 个"));
    ASSERT_TRUE(app.groups()->find(100));
    EXPECT_TRUE(app.groups()->find(100)->script_on);

    // A change queued before the switch lands in the old account's folder.
    (void)app.groups()->get(200);
    ASSERT_TRUE(app.accounts().use("B"));
    EXPECT_TRUE(fs::exists(dir / "雾橙数据/默认账号/群数据/200.json"));
    EXPECT_EQ(app.groups()->find(100), nullptr);
    EXPECT_EQ(app.groups()->dir(), dir / "雾橙数据/B/群数据");

    // Shutdown writes what is still queued.
    (void)app.groups()->get(300);
    app.shutdown();
    EXPECT_TRUE(fs::exists(dir / "雾橙数据/B/群数据/300.json"));
}

class AppAccounts : public ::testing::Test {
protected:
    void SetUp() override {
        app = std::make_unique<App>(fastOptions(dir));
        app->startup();
        store = std::make_shared<RecordingStore>();
        app->addStore(store);
        app->disconnectLink = [this] { ++disconnects; };
        app->webRestart = [this](int64_t port, const std::string& pass) {
            std::lock_guard lock(mu);
            restarts.emplace_back(port, pass);
        };
    }
    // The App goes first: its pending panel restart reports into this fixture.
    void TearDown() override { app.reset(); }
    std::size_t restartCount() {
        std::lock_guard lock(mu);
        return restarts.size();
    }
    test::TempDir dir;
    std::unique_ptr<App> app;
    std::shared_ptr<RecordingStore> store;
    int disconnects = 0;
    std::mutex mu;
    std::vector<std::pair<int64_t, std::string>> restarts;
};

TEST_F(AppAccounts, AddValidatesAndStoresCleanedValues) {
    EXPECT_EQ(app->accounts().save(dto("", "  /:  ")).error().message(), "账号名不能为空");
    EXPECT_EQ(app->accounts().save(dto("", "B", "  ")).error().message(), "WS 地址不能为空");
    auto d = dto("", "  B? ");
    d.masters = "1、2，1";
    d.web_port = "70000";
    d.token = " tok ";
    ASSERT_TRUE(app->accounts().save(d));
    EXPECT_EQ(app->accounts().save(dto("", "B")).error().message(), "账号名已存在");
    auto list = app->accounts().list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].name, "B");
    EXPECT_EQ(list[1].masters, "1、2");
    EXPECT_EQ(list[1].web_port, "");
    EXPECT_EQ(list[1].token, "tok");
    EXPECT_FALSE(list[1].active);
    EXPECT_TRUE(fs::is_directory(dir / "雾橙数据/B/群数据"));
    EXPECT_EQ(Json::parse(dir.read("accounts.json"))["accounts"].size(), 2u);
}

TEST_F(AppAccounts, RenameOfActiveAccountMovesFolderAndStores) {
    dir.write("雾橙数据/默认账号/群数据/1.json", "{}");
    auto d = dto("默认账号", "主号", "ws://new:1");
    d.web_port = "9000";
    d.web_pass = "pw";
    ASSERT_TRUE(app->accounts().save(d));
    EXPECT_TRUE(fs::exists(dir / "雾橙数据/主号/群数据/1.json"));
    EXPECT_FALSE(fs::exists(dir / "雾橙数据/默认账号"));
    EXPECT_EQ(app->dataDir(), fs::path("雾橙数据/主号/群数据"));
    EXPECT_EQ(store->dir, dir / "雾橙数据/主号/群数据");
    EXPECT_EQ(store->calls, (std::vector<std::string>{"stop", "flush", "repoint", "start"}));
    EXPECT_TRUE(app->accounts().list()[0].active);
    EXPECT_EQ(app->config().get()->ws_url, "ws://new:1");
    EXPECT_EQ(Json::parse(dir.read("config.json"))["ws_url"], "ws://new:1");
    EXPECT_TRUE(test::waitUntil([&] { return restartCount() == 1; }, 10s)) << "one panel restart";
    std::lock_guard lock(mu);
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0], (std::pair<int64_t, std::string>{9000, "pw"}));
}

TEST_F(AppAccounts, FailedRenameLeavesStoresOnOldFolder) {
    // A non-empty folder in the way makes every rename try fail.
    dir.write("雾橙数据/占用/群数据/x.json", "{}");
    auto r = app->accounts().save(dto("默认账号", "占用"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("重命名数据文件夹失败: ")) << r.error().message();
    EXPECT_EQ(store->dir, dir / "雾橙数据/默认账号/群数据");
    EXPECT_EQ(store->calls.back(), "start");
    EXPECT_EQ(app->accounts().list()[0].name, "默认账号");
    EXPECT_EQ(app->dataDir(), fs::path("雾橙数据/默认账号/群数据"));
}

TEST_F(AppAccounts, EditErrors) {
    ASSERT_TRUE(app->accounts().save(dto("", "B")));
    EXPECT_EQ(app->accounts().save(dto("nobody", "C")).error().message(), "账号不存在");
    EXPECT_EQ(app->accounts().save(dto("B", "默认账号")).error().message(), "新账号名已存在");
}

TEST_F(AppAccounts, SwitchAndDelete) {
    ASSERT_TRUE(app->accounts().save(dto("", "B", "ws://b:2")));
    EXPECT_EQ(app->accounts().remove("nobody").error().message(), "账号不存在");
    ASSERT_TRUE(app->accounts().use("默认账号"));  // already active: nothing happens
    EXPECT_EQ(disconnects, 0);
    EXPECT_TRUE(store->calls.empty());

    ASSERT_TRUE(app->accounts().use("B"));
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(store->dir, dir / "雾橙数据/B/群数据");
    EXPECT_EQ(app->config().get()->ws_url, "ws://b:2");
    EXPECT_EQ(Json::parse(dir.read("accounts.json"))["active"], "B");
    EXPECT_EQ(app->accounts().use("nobody").error().message(), "账号不存在");

    // Deleting the active account switches to the other one first; its folder stays.
    ASSERT_TRUE(app->accounts().remove("B"));
    auto list = app->accounts().list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].active);
    EXPECT_TRUE(fs::is_directory(dir / "雾橙数据/B"));
    EXPECT_EQ(app->accounts().remove("默认账号").error().message(), "至少保留一个账号");
}

TEST_F(AppAccounts, SaveConfigUpdatesActiveAccountAndRestartsPanel) {
    PanelConfig p{" ws://p:1 ", "tk", "5、6", "8088", " pw "};
    ASSERT_TRUE(app->settings().savePanel(p));
    auto got = app->settings().panel();
    EXPECT_EQ(got.ws_url, "ws://p:1");
    EXPECT_EQ(got.masters, "5、6");
    EXPECT_EQ(got.web_port, "8088");
    EXPECT_EQ(got.web_pass, "pw");
    EXPECT_EQ(app->accounts().list()[0].ws_url, "ws://p:1");
    EXPECT_TRUE(logged(*app, "配置已保存：WS 地址 ws://p:1（全局主人 2 人）"));
    EXPECT_TRUE(logged(*app, "远程访问设置变更：端口 8088（正在重启 Web 服务）"));
    // Port 0 with a password turns the panel off.
    ASSERT_TRUE(app->settings().savePanel(PanelConfig{"ws://p:1", "tk", "5", "0", "pw"}));
    EXPECT_TRUE(logged(*app, "远程访问已关闭"));
    EXPECT_TRUE(test::waitUntil([&] { return restartCount() == 2; }, 10s)) << "two panel restarts";
    std::lock_guard lock(mu);
    ASSERT_EQ(restarts.size(), 2u);
    EXPECT_EQ(restarts.back().first, 0);
}

// A file that cannot be replaced: a folder with something in it stands in its place.
void blockFile(const test::TempDir& dir, const std::string& name) {
    fs::remove(dir / name);
    dir.write(name + "/in-the-way", "");
}

TEST_F(AppAccounts, AConfigWriteThatFailsIsReportedToTheCaller) {
    ASSERT_TRUE(app->accounts().save(dto("", "B", "ws://b:2")));
    struct Case {
        const char* what;
        const char* file;
        std::function<Result<>()> op;
    } cases[] = {
        {"editing the active account", "config.json", [&] { return app->accounts().save(dto("默认账号", "默认账号", "ws://e:1")); }},
        {"switching accounts", "config.json", [&] { return app->accounts().use("B"); }},
        {"saving the panel settings", "accounts.json", [&] { return app->settings().savePanel(PanelConfig{"ws://p:1", "", "", "", ""}); }},
    };
    for (const auto& c : cases) {
        blockFile(dir, c.file);
        auto r = c.op();
        EXPECT_FALSE(r) << c.what;
        EXPECT_TRUE(loggedError(*app, "[配置] 保存失败: ")) << c.what;
        fs::remove_all(dir / c.file);
        app->log().Clear();
    }
    // The switch itself was made; only the file is behind.
    EXPECT_TRUE(app->accounts().list().at(1).active);
    EXPECT_EQ(store->dir, dir / "雾橙数据/B/群数据");
    EXPECT_EQ(app->config().get()->ws_url, "ws://p:1");
}

TEST_F(AppAccounts, SettingsRoundTrip) {
    ASSERT_TRUE(app->settings().saveMusic(SettingsDTO{" http://m/api ", "t", "", "签"}));
    auto s = app->settings().music();
    EXPECT_EQ(s.music_api_url, "http://m/api");
    EXPECT_EQ(s.music_sign, "签");
    EXPECT_EQ(Json::parse(dir.read("config.json"))["music_api_url"], "http://m/api");
}

TEST_F(AppAccounts, ClearLogsLeavesOneEntry) {
    ASSERT_TRUE(app->operations().call("ClearLogs", Json::array(), core::Caller::Window));
    auto logs = app->log().Snapshot();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].text, "日志已清空");
    EXPECT_GT(logs[0].seq, 1);
}

}  // namespace
}  // namespace orvinex::app
