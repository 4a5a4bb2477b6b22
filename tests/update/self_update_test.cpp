// "更新程序": the manifest, the checked download and the hand-over, through the fake OneBot
// server and the fake update server; and once with the real program, which must really
// be replaced by the new file and run it.
#include "update/self_update.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include "support/child_program.hpp"
#include "support/engine_harness.hpp"
#include "support/fake_update.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

#ifndef ORVINEX_BINARY
#error "ORVINEX_BINARY must name the built program"
#endif

namespace orvinex::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::EngineHarness;
using test::FakeUpdateServer;
using test::HarnessOptions;
using test::UpdateFlaw;

// The group all commands are sent in; its settings live in 100.json.
constexpr int64_t kGroup = 100;

// Gives "" for a file that cannot be opened, so comparing with a non-empty text also proves that
// the file exists.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The table pins the rules: parts compare as numbers, so 10 beats 6 in v2.10, and missing parts
// count as 0. A part that is no plain number also counts as 0, which is why v2.6.1 is above
// v2.6.1a (1 against 0), and "vv2" equals "0" after losing a single v. The 23-digit number does
// not fit an integer and ranks below v2.6.1 instead of wrapping round.
TEST(CompareVer, OrdersVersionTexts) {
    const struct {
        const char* a;
        const char* b;
        int want;
    } cases[] = {
        {"v2.6.1", "v2.6.1", 0},  {"v2.6.1", "2.6.1", 0},   {"v2.6.1", "2.6.1.0", 0}, {" v2.6.1 ", "v2.6.1", 0},
        {"v2.6.1", "v2.6.2", -1}, {"v2.6.1", "v2.6.0", 1},  {"v2.6.1", "v2.10", -1},  {"v3", "v2.99.99", 1},
        {"v2.x.1", "v2.0.1", 0},  {"v2.6.1", "v2.6.1a", 1}, {"", "0", 0},            {"vv2", "0", 0},
        {"v2.6.1", "99999999999999999999999", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(compareVer(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// The engine with a stand-in executable in its folder and the update server configured;
// the hand-over is recorded instead of performed.
struct UpdateRig {
    FakeUpdateServer updates;
    // Guards handedOver, which the engine's callback writes while a test polls it.
    std::mutex mu;
    std::optional<fs::path> handedOver;
    // Declared last and so destroyed first: the engine's callbacks point into this rig and need
    // the members above to outlive it.
    std::unique_ptr<EngineHarness> h;

    explicit UpdateRig(bool configured = true, bool allowHttp = true) {
        HarnessOptions o;
        if (configured) o.config["update_base"] = updates.base();
        o.config["update_allow_http"] = allowHttp;
        // Points the updater at a file in the temporary folder, so the running test binary is
        // never the one to be replaced.
        o.app = [this](app::AppOptions& a) {
            a.exe = a.baseDir / "orvinex";
            a.handOver = [this](const fs::path& newFile) {
                std::lock_guard lock(mu);
                handedOver = newFile;
            };
        };
        h = std::make_unique<EngineHarness>(o);
        // Known contents, so a test can tell whether the executable was touched.
        h->dir().write("orvinex", "old program");
        h->switchOn(kGroup);
    }
    fs::path exe() const { return h->dir().path() / "orvinex"; }
    std::optional<fs::path> handOver() {
        std::lock_guard lock(mu);
        return handedOver;
    }
};

// Covers an equal version with and without the v, an older one on the server, a manifest for
// another file name, a server error and a manifest whose files is an object instead of an array.
TEST(SelfUpdate, AnswersWithoutDownloadingWhenThereIsNothingNewer) {
    const struct {
        std::function<void(FakeUpdateServer&)> serve;
        std::string reply;
    } cases[] = {
        {[](FakeUpdateServer& u) { u.publish("orvinex", "v2.6.1", "same"); }, "当前已是最新版本 v2.6.1"},
        {[](FakeUpdateServer& u) { u.publish("orvinex", "2.6.1", "same"); }, "当前已是最新版本 v2.6.1"},
        {[](FakeUpdateServer& u) { u.publish("orvinex", "v2.6.0", "older"); },
         "本地版本 v2.6.1 高于服务器 v2.6.0，无需更新"},
        {[](FakeUpdateServer& u) { u.publish("orvinex.exe", "v2.7.0", "windows"); },
         "检查更新失败：清单中没有 orvinex 的条目"},
        {[](FakeUpdateServer& u) { u.manifest("busy", 503); }, "检查更新失败：HTTP 503"},
        {[](FakeUpdateServer& u) { u.manifest(R"({"files":{"name":"orvinex"}})"); },
         "检查更新失败：清单格式错误：files 不是数组"},
    };
    // One rig serves all cases in turn, so this also shows that a failed check does not block the
    // next command.
    UpdateRig rig;
    for (const auto& c : cases) {
        c.serve(rig.updates);
        rig.h->say(kGroup, test::kMaster, "更新程序");
        EXPECT_EQ(rig.h->nextReplyText(), c.reply);
    }
    EXPECT_TRUE(rig.updates.http().requestsTo("/files/orvinex-v2.6.1").empty());
    EXPECT_FALSE(rig.handOver());
    EXPECT_EQ(readAll(rig.exe()), "old program");
}

// The successful path: two replies, a verified file beside the executable, settings on disk, then
// the hand-over call.
TEST(SelfUpdate, DownloadsChecksFlushesAndHandsOver) {
    UpdateRig rig;
    // 716800 bytes.
    const std::string newProgram(700 * 1024, 'n');  // several pieces of the download
    rig.updates.publish("orvinex", "v2.7.0", newProgram);
    // A change nobody was told is saved waits for the flush; the update must write it.
    rig.h->groups().update(kGroup, [](core::GroupCfg& g) { g.join_notice_text = "写入了吗"; });

    rig.h->say(kGroup, test::kMaster, "更新程序");
    EXPECT_EQ(rig.h->nextReplyText(), "发现新版本 v2.7.0（当前 v2.6.1）\n正在下载，请稍候…");
    EXPECT_EQ(rig.h->nextReplyText(),
              "下载完成（SHA256 校验通过）\n正在重启更新，约 10 秒后自动恢复…");
    // The second reply goes out before the hand-over, so the test has to wait for it.
    ASSERT_TRUE(test::waitUntil([&] { return rig.handOver().has_value(); }, 5s));
    EXPECT_EQ(*rig.handOver(), fs::path(rig.exe().string() + ".new"));
    EXPECT_EQ(readAll(*rig.handOver()), newProgram);
    // The .part name is used during the download; a finished file exists only as .new.
    EXPECT_FALSE(fs::exists(rig.exe().string() + ".new.part"));
    EXPECT_EQ(readAll(rig.exe()), "old program") << "the running file is replaced only after the shutdown";
    EXPECT_TRUE(rig.h->logged("[指令] 在线更新 v2.6.1 → v2.7.0 下载校验完成"));
    // Read straight from disk, because the engine's memory would show the change even without a
    // flush.
    const std::string saved = readAll(rig.h->dir().path() / "雾橙数据" / "测试" / "群数据" / "100.json");
    EXPECT_NE(saved.find("写入了吗"), std::string::npos) << saved;
}

// Each flaw passes the version check, so the first reply still announces v2.7.0, and the failure
// comes only with the second.
TEST(SelfUpdate, RefusesBadDownloadsAndLeavesNothingBehind) {
    const struct {
        UpdateFlaw flaw;
        // Just the beginning is compared, since the rest holds digests or an address with a port
        // that varies.
        std::string replyStart;
    } cases[] = {
        {UpdateFlaw::WrongDigest, "下载失败：SHA256 校验不符（期望 "},
        {UpdateFlaw::Truncated, "下载失败：GET http://"},
        {UpdateFlaw::NoDigest, "下载失败：清单未提供 SHA256 校验值，拒绝下载"},
    };
    UpdateRig rig;
    // A leftover .new from before must survive each failure, which shows that an unverified
    // download never reaches that name.
    rig.h->dir().write("orvinex.new", "an older download");
    for (const auto& c : cases) {
        rig.updates.publish("orvinex", "v2.7.0", std::string(100000, 'n'), c.flaw);
        rig.h->say(kGroup, test::kMaster, "更新程序");
        EXPECT_EQ(rig.h->nextReplyText(), "发现新版本 v2.7.0（当前 v2.6.1）\n正在下载，请稍候…");
        const std::string reply = rig.h->nextReplyText();
        EXPECT_TRUE(reply.starts_with(c.replyStart)) << reply;
        EXPECT_FALSE(fs::exists(rig.exe().string() + ".new.part")) << reply;
        EXPECT_EQ(readAll(rig.exe().string() + ".new"), "an older download") << reply;
    }
    EXPECT_TRUE(rig.h->waitLogged("[更新] 下载失败: SHA256 校验不符"));
    EXPECT_FALSE(rig.handOver());
    EXPECT_EQ(readAll(rig.exe()), "old program");
}

// Three separate rigs, since each block needs its own configuration or a server with no earlier
// requests.
TEST(SelfUpdate, OneAtATimeMastersOnlyAndHttpsUnlessAllowed) {
    {
        UpdateRig rig;
        // The 1500 ms delay keeps the first update running long enough for the second command to
        // arrive during it.
        rig.updates.publish("orvinex", "v2.7.0", "slow program", UpdateFlaw::Slow, 1500ms);
        // The role "owner" is the sender's rank in the group; being a master depends on the
        // account number alone, and 20002 is not in the list.
        rig.h->say(kGroup, 20002, "更新程序", "owner");
        EXPECT_TRUE(rig.h->noMoreSends());
        EXPECT_TRUE(rig.updates.http().requests().empty()) << "a group owner who is no master is not heard";

        rig.h->say(kGroup, test::kMaster, "更新程序");
        EXPECT_EQ(rig.h->nextReplyText(), "发现新版本 v2.7.0（当前 v2.6.1）\n正在下载，请稍候…");
        rig.h->say(kGroup, test::kMaster, "更新程序");
        EXPECT_EQ(rig.h->nextReplyText(), "更新正在进行中，请勿重复发送");
        // The refused second command must not disturb the first, which still completes; the longer
        // limit allows for the slow download.
        EXPECT_TRUE(rig.h->nextReplyText(10s).starts_with("下载完成（SHA256 校验通过）"));
    }
    {
        UpdateRig rig(/*configured=*/false);
        rig.h->say(kGroup, test::kMaster, "更新程序");
        EXPECT_EQ(rig.h->nextReplyText(), "检查更新失败：未配置更新服务器（config.json 的 update_base）");
    }
    {
        UpdateRig rig(/*configured=*/true, /*allowHttp=*/false);
        rig.h->say(kGroup, test::kMaster, "更新程序");
        const std::string reply = rig.h->nextReplyText();
        EXPECT_TRUE(reply.starts_with("检查更新失败：") && reply.ends_with("只允许 HTTPS 地址")) << reply;
        // The plain HTTP address is turned down before anything is sent, so not even the manifest
        // is requested.
        EXPECT_TRUE(rig.updates.http().requests().empty());
    }
}

// The real program in a folder of its own, connected to the fake OneBot server, with the
// fake update server configured.
class RealProgram : public ::testing::Test {
protected:
    // The program reads its files at startup, so the folder and the scripted answers must be
    // complete before it is started. A failed copy ends the set-up, and the test body is then
    // skipped.
    void SetUp() override {
        server_.script("get_login_info", test::Reply::ok(Json{{"user_id", test::kSelf}, {"nickname", "雾橙"}}));
        server_.script("send_group_msg", test::Reply::ok(Json{{"message_id", 1}}));
        ASSERT_TRUE(fs::copy_file(ORVINEX_BINARY, exe()));
        // Executable, but not the usual 0755, so that a later comparison can tell a copied mode
        // from a default one.
        fs::permissions(exe(), fs::perms(0750));
        dir_.write("accounts.json", Json{{"accounts", Json::array({Json{{"name", "测试"},
                                                                         {"ws_url", server_.url()},
                                                                         {"token", "tok"},
                                                                         {"masters", {test::kMaster}}}})},
                                         {"active", "测试"}}
                                        .dump());
        dir_.write("config.json", Json{{"update_base", updates_.base()}, {"update_allow_http", true}}.dump());
        // Switches the group on in advance, as the rig above does with switchOn; the file name is
        // the value of kGroup.
        dir_.write("雾橙数据/测试/群数据/100.json", Json{{"script_on", true}}.dump());
    }

    fs::path exe() const { return dir_.path() / "orvinex"; }
    // Both streams together, used for searching and as the explanation when an assertion fails.
    std::string output() const { return readAll(dir_.path() / "out.txt") + readAll(dir_.path() / "err.txt"); }

    // Starts the program and asks it to update once it is online.
    void startAndUpdate() {
        child_ = std::make_unique<test::ChildProgram>(exe(), dir_.path() / "out.txt", dir_.path() / "err.txt");
        // This call is taken as the sign that the program is online; a command pushed earlier
        // might find nobody listening.
        ASSERT_TRUE(server_.waitForCall("get_friend_list", 20s)) << output();
        server_.pushEvent(EngineHarness::messageEvent(kGroup, test::kMaster, "更新程序", "member", 77));
    }

    test::TempDir dir_;
    test::FakeOneBot server_{"tok"};
    FakeUpdateServer updates_;
    // Last, so the child is dealt with before the servers and the folder it uses are torn down.
    std::unique_ptr<test::ChildProgram> child_;
};

// Its file becomes the new one (with the old one's mode), the new one runs in its place with
// the same arguments and folder, the old one is kept.
TEST_F(RealProgram, IsReplacedAndTheNewOneRuns) {
    // A shell script will do as the new program: it writes its arguments and then its working
    // folder to a relative path, so even the file's location shows where it was started.
    const std::string standIn = "#!/bin/sh\necho \"$@\" > started.txt\npwd >> started.txt\n";
    updates_.publish("orvinex", "v2.7.0", standIn);
    startAndUpdate();
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(dir_.path() / "started.txt"); }, 30s))
        << "the new program never ran; output:\n" << output();
    // started.txt appears as soon as echo opens it, before pwd has added its line, so the contents
    // are read only after the exit.
    int code = -1;
    ASSERT_TRUE(test::waitUntil([&] { return child_->exited(&code); }, 10s));
    EXPECT_EQ(code, 0);
    // The temporary folder may be reached through a symbolic link, so the path is resolved before
    // comparing it with what pwd prints.
    EXPECT_EQ(readAll(dir_.path() / "started.txt"), "--headless\n" + fs::canonical(dir_.path()).string() + "\n");
    EXPECT_EQ(readAll(exe()), standIn);
    EXPECT_EQ(fs::status(exe()).permissions() & fs::perms::all, fs::perms(0750));
    EXPECT_EQ(readAll(exe().string() + ".old"), readAll(ORVINEX_BINARY));
    EXPECT_NE(output().find("[更新] 正在启动新版本"), std::string::npos) << output();
}

// A new file that cannot be started: the old program is put back and comes online again.
TEST_F(RealProgram, ComesBackWhenTheNewFileCannotStart) {
    // It has neither an executable header nor a #! line, so the system refuses to execute it even
    // with the right mode.
    const std::string notAProgram = "this is no executable";
    updates_.publish("orvinex", "v2.7.0", notAProgram);
    startAndUpdate();
    // The first connection was made before the update; a second one means that the old program is
    // running again.
    ASSERT_TRUE(server_.waitForAccepted(2, 30s)) << "the old program never came back; output:\n" << output();
    ASSERT_TRUE(server_.waitForCall("get_friend_list", 20s, 1)) << output();
    EXPECT_EQ(readAll(exe()), readAll(ORVINEX_BINARY));
    // The rejected file is kept under another name, leaving the executable's own name to the old
    // program.
    EXPECT_EQ(readAll(exe().string() + ".failed"), notAProgram);
    EXPECT_NE(output().find("[更新] 启动新版本失败"), std::string::npos) << output();
    EXPECT_FALSE(child_->exited()) << "the restored program keeps running";
}

}  // namespace
}  // namespace orvinex::update
