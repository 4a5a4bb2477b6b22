#include "core/group_store.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "platform/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace orvinex::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// The file of a record the store creates: every key in file order, at its default.
constexpr std::string_view kNewRecordFile = R"({
  "script_on": false,
  "detect_on": false,
  "notice_on": false,
  "punish_on": false,
  "mode": "recall",
  "mute_seconds": 600,
  "self_recall_seconds": 0,
  "fuzzy": [],
  "precise": [],
  "perm_on": false,
  "extra_perms": [],
  "blacklist": [],
  "whitelist": [],
  "black_kick": false,
  "black_notice": false,
  "stats_on": false,
  "invite_on": false,
  "join_notice_on": false,
  "leave_notice_on": false,
  "kick_notice_on": false,
  "promote_notice_on": false,
  "join_notice_text": "",
  "leave_notice_text": "",
  "kick_notice_text": "",
  "promote_notice_text": "",
  "recall_notice_on": false,
  "recall_card_on": false,
  "recall_link_on": false,
  "recall_num_on": false,
  "recall_merge_on": false,
  "recall_qr_on": false,
  "num_digits": 6,
  "recall_ban_secs": 600,
  "recall_action": "撤回",
  "leave_recall_on": false,
  "kick_recall_on": false,
  "join_ask_on": false,
  "join_black_on": false,
  "join_level_on": false,
  "join_audit_level": 0,
  "join_reject_text": "",
  "join_default_act": "",
  "checkin_ok_text": "",
  "checkin_fail_text": "",
  "checkin_word": "",
  "qa_on": false,
  "qa_interval": 0,
  "qa_fuzzy": null,
  "qa_precise": null,
  "target_on": false,
  "target_tip_off": false,
  "target_mute_secs": 600,
  "target_list": null,
  "menu_perm_on": false,
  "chime_on": false,
  "chime_image": false,
  "sched_on": false,
  "loop_on": false,
  "sched_tasks": [],
  "loop_tasks": [],
  "verify_on": false,
  "verify_mode": "num",
  "verify_member_ctl": false,
  "member_limit": 0,
  "verify_max_err": 3,
  "verify_timeout": 5,
  "verify_ok_tip": false,
  "verify_time_tip": false,
  "card_tip_on": false,
  "card_check_on": false,
  "card_join_on": false,
  "raid_on": false,
  "raid_joins": 10,
  "raid_hits": 20,
  "raid_minutes": 10,
  "strike_days": 30,
  "ladder_on": false,
  "ladder": [
    "warn",
    "mute 10m",
    "mute 1h",
    "mute 1d",
    "kick",
    "kick+blacklist"
  ],
  "flood_on": false,
  "flood_msgs": 8,
  "flood_seconds": 10,
  "flood_same": 4,
  "flood_members": 5,
  "sandbox_on": false,
  "sandbox_hours": 24,
  "sandbox_msgs": 5,
  "card_speak_on": false,
  "card_lock_on": false,
  "card_mayi": "",
  "card_bad_words": [],
  "card_check_mute": 10,
  "card_check_act": "禁言",
  "card_locks": [],
  "summon_on": false,
  "summon_list": [],
  "music_on": false,
  "music_cool": 10,
  "curfew_on": false,
  "curfew_periods": [],
  "join_answer_mode": "any",
  "join_answer_words": [],
  "lurk_grace_days": 7,
  "ad_image_on": false,
  "ad_images": [],
  "forward_check_on": false,
  "ocr_on": false,
  "pinyin_on": false,
  "pinyin_words": [],
  "offi_on": false,
  "offi_mode": "",
  "offi_app_id": "",
  "offi_open_id": "",
  "offi_open_ids": null,
  "offi_top_img": ""
})";

// A record with every field away from its default.
GroupCfg fullRecord() {
    GroupCfg c;
    c.script_on = c.detect_on = c.notice_on = c.punish_on = true;
    c.mode = "kick";
    c.mute_seconds = 0;
    c.self_recall_seconds = 30;
    c.fuzzy = {"广告", "加群 \"vx\"\n"};
    c.precise = {"滚"};
    c.perm_on = true;
    c.extra_perms = {1, 9223372036854775807};
    c.blacklist = {-5};
    c.whitelist = {7, 8};
    c.black_kick = c.black_notice = c.stats_on = c.invite_on = true;
    c.join_notice_on = c.leave_notice_on = c.kick_notice_on = c.promote_notice_on = true;
    c.join_notice_text = "欢迎 {at}\\n";
    c.leave_notice_text = "l";
    c.kick_notice_text = "k";
    c.promote_notice_text = "p";
    c.recall_notice_on = c.recall_card_on = c.recall_link_on = c.recall_num_on = true;
    c.recall_merge_on = c.recall_qr_on = true;
    c.num_digits = 8;
    c.recall_ban_secs = 60;
    c.recall_action = "禁言";
    c.leave_recall_on = c.kick_recall_on = c.join_ask_on = c.join_black_on = c.join_level_on = true;
    c.join_audit_level = 16;
    c.join_reject_text = "不行";
    c.join_default_act = "reject";
    c.reply_mode = "image";
    c.checkin_ok_text = "ok";
    c.checkin_fail_text = "again";
    c.checkin_word = "打卡";
    c.qa_on = true;
    c.qa_interval = 5;
    c.qa_fuzzy = std::vector<QaPair>{{"问", "答"}};
    c.qa_precise = std::vector<QaPair>{};
    c.target_on = c.target_tip_off = true;
    c.target_mute_secs = 120;
    c.target_list = std::vector<TargetEntry>{{11, "mute"}, {12, "recall"}};
    c.menu_perm_on = c.chime_on = c.chime_image = c.sched_on = c.loop_on = true;
    c.sched_tasks = {{8, 30, "早"}, {23, 59, "晚"}};
    c.loop_tasks = {{600, "循环", 1755158400}};
    c.verify_on = true;
    c.verify_mode = "math";
    c.verify_member_ctl = true;
    c.member_limit = 500;
    c.verify_max_err = 1;
    c.verify_timeout = 2;
    c.verify_ok_tip = c.verify_time_tip = true;
    c.card_tip_on = c.card_check_on = c.card_join_on = c.card_speak_on = c.card_lock_on = true;
    c.card_mayi = "{nick}-{qq}";
    c.card_bad_words = {"vx"};
    c.card_check_mute = 3;
    c.card_check_act = "踢出";
    c.card_locks = {{21, "锁定"}};
    c.summon_on = true;
    c.summon_list = {31, 32};
    c.music_on = true;
    c.music_cool = 0;
    c.curfew_on = true;
    c.curfew_periods = {"23:00-07:00", "周一至周五 23:30-06:30"};
    c.join_answer_mode = "all";
    c.join_answer_words = {"雾橙", "官网"};
    c.lurk_grace_days = 14;
    c.ad_image_on = c.forward_check_on = c.ocr_on = true;
    c.ad_images = {"0123456789abcdef"};
    c.pinyin_on = true;
    c.pinyin_words = {"微信"};
    c.offi_on = true;
    c.offi_mode = "md";
    c.offi_app_id = "1020";
    c.offi_open_id = "OPENID";
    c.offi_open_ids = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
    c.offi_top_img = "https://x/y.png";
    return c;
}

// Lists the top-level keys in file order, which is why it parses with OrderedJson; the keys of a
// nested object need a call of their own on its dump.
std::vector<std::string> keysOf(const std::string& text) {
    std::vector<std::string> keys;
    const OrderedJson j = OrderedJson::parse(text);
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    return keys;
}

// Takes kNewRecordFile, which is a string_view and does not convert to std::string by itself.
std::vector<std::string> keysOf(std::string_view text) { return keysOf(std::string(text)); }

TEST(GroupStore, FindCreatesNothingAndGetQueuesANewRecordWithDefaults) {
    TempDir tmp;
    GroupStore store(tmp.path());
    ASSERT_TRUE(store.load().has_value());

    EXPECT_EQ(store.find(824315907), nullptr);
    EXPECT_EQ(store.count(), 0u);
    EXPECT_EQ(store.pendingCount(), 0u);

    GroupCfgPtr cfg = store.get(824315907);
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(*cfg, GroupCfg{});
    // Compares pointers, not contents: find hands out the very object that get created.
    EXPECT_EQ(store.find(824315907), cfg);
    EXPECT_EQ(store.count(), 1u);
    EXPECT_EQ(store.pendingCount(), 1u);
    // Creating a record touches memory and the queue; the file has to wait for the flush.
    EXPECT_FALSE(fs::exists(tmp / "824315907.json"));

    store.flush();
    EXPECT_EQ(store.pendingCount(), 0u);
    EXPECT_EQ(tmp.read("824315907.json"), kNewRecordFile);
    // Others may read group files, whereas config.json is created with 0600.
    EXPECT_EQ(fs::status(tmp / "824315907.json").permissions() & fs::perms::all, fs::perms(0644));
    // A second get finds the record and queues nothing.
    EXPECT_EQ(store.get(824315907), cfg);
    EXPECT_EQ(store.pendingCount(), 0u);
}

TEST(GroupStore, LoadOverlaysTheFileOnTheDefaults) {
    TempDir tmp;
    tmp.write("1.json", R"({"script_on": true})");
    // Zero and empty text are real values and replace the defaults 600, 6 and 撤回. An unknown key
    // is ignored, whatever it holds.
    tmp.write("2.json", R"({"mute_seconds": 0, "num_digits": 0, "recall_action": "", "unknown": [1, {"x": null}]})");
    // Null leaves a field at its default, and this holds inside lists too: the null task becomes a
    // default SchedTask, and {"hour": 7} gets minute 0 and an empty text. The empty qa_fuzzy
    // array, by contrast, sets the optional.
    tmp.write("3.json", R"({"mode": null, "fuzzy": null, "qa_fuzzy": [], "target_list": null,
                            "sched_tasks": [null, {"hour": 7}], "offi_open_ids": {"g": "o"}})");
    // A document that is just null counts like an empty object, so the group still gets a record
    // of defaults.
    tmp.write("4.json", "null");
    GroupStore store(tmp.path());
    ASSERT_TRUE(store.load().has_value());
    ASSERT_EQ(store.count(), 4u);

    GroupCfg want1;
    want1.script_on = true;
    EXPECT_EQ(*store.find(1), want1);
    EXPECT_EQ(store.find(1)->mode, "recall");
    EXPECT_EQ(store.find(1)->verify_max_err, 3);

    GroupCfg want2;
    want2.mute_seconds = 0;
    want2.num_digits = 0;
    want2.recall_action = "";
    EXPECT_EQ(*store.find(2), want2);

    GroupCfg want3;
    want3.qa_fuzzy = std::vector<QaPair>{};
    want3.sched_tasks = {SchedTask{}, SchedTask{7, 0, ""}};
    want3.offi_open_ids = std::map<std::string, std::string>{{"g", "o"}};
    EXPECT_EQ(*store.find(3), want3);

    EXPECT_EQ(*store.find(4), GroupCfg{});
}

TEST(GroupStore, DamagedGroupFilesAreReportedKeptAsideAndNotWrittenOver) {
    TempDir tmp;
    const std::string_view bad[] = {
        "",
        "not json",
        "{\"script_on\": true",
        "[]",
        "5",
        R"({"script_on": "true"})",
        R"({"mode": 5})",
        R"({"mute_seconds": "600"})",
        R"({"mute_seconds": 1.5})",
        R"({"mute_seconds": 9223372036854775808})",
        R"({"fuzzy": "x"})",
        R"({"fuzzy": [1]})",
        R"({"blacklist": ["1"]})",
        R"({"qa_fuzzy": [{"q": 1, "a": "x"}]})",
        R"({"target_list": [{"user_id": "1", "act": "mute"}]})",
        R"({"loop_tasks": [5]})",
        R"({"offi_open_ids": {"a": 1}})",
        R"({"offi_open_ids": []})",
    };
    int n = 0;
    for (auto content : bad) tmp.write(std::to_string(100 + n++) + ".json", content);
    tmp.write("7.json", R"({"script_on": true})");
    tmp.write("notes.txt", "{}");
    tmp.write("stats.json", "not a group record");  // not a group file: left alone, unreported
    fs::create_directories(tmp / "8.json");
    tmp.write("sub/9.json", "{}");

    core::LogBuffer logs;
    core::connectLogs(&logs, nullptr);
    GroupStore store(tmp.path());
    auto loaded = store.load();
    core::connectLogs(nullptr, nullptr);

    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(store.count(), 1u);
    ASSERT_NE(store.find(7), nullptr);
    EXPECT_TRUE(store.find(7)->script_on);
    // Each damaged group file is said at ERROR and its bytes are kept beside it.
    const auto entries = logs.Snapshot();
    for (int i = 0; i < n; ++i) {
        const std::string name = std::to_string(100 + i) + ".json";
        EXPECT_EQ(store.find(100 + i), nullptr) << bad[i];
        int asides = 0;
        for (const auto& e : fs::directory_iterator(tmp.path())) {
            const std::string f = e.path().filename().string();
            if (f.starts_with(name + ".bad-")) {
                ++asides;
                EXPECT_EQ(tmp.read(f), bad[i]);
            }
        }
        EXPECT_EQ(asides, 1) << name;
        EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                                [&](const LogEntry& e) {
                                    return e.level == "ERROR" && e.text.find("群配置文件 " + name + " 已损坏") !=
                                                                     std::string::npos;
                                }),
                  1)
            << name;
    }
    EXPECT_EQ(entries.size(), static_cast<std::size_t>(n));

    // A message in that group makes a record, but it is not written over the file; a saved
    // change of its settings is.
    (void)store.get(100);
    store.flush();
    EXPECT_EQ(tmp.read("100.json"), bad[0]);
    (void)store.get(101);
    GroupCfg on;
    on.script_on = true;
    ASSERT_TRUE(store.save(101, on).has_value());
    store.flush();
    EXPECT_EQ(Json::parse(tmp.read("101.json"))["script_on"], true);
    EXPECT_EQ(tmp.read("stats.json"), "not a group record");
}

TEST(GroupStore, OnlyFilesNamedByAGroupNumberAreGroupRecords) {
    // The counter files and offi.json live in the same folder; they are no groups.
    TempDir tmp;
    const char* others[] = {"offi.json", "824315907_签到.json", "824315907_统计.json", "824315907_邀请.json",
                            "0.json", "007.json", "-5.json", "+5.json", "12a.json", "99999999999999999999.json",
                            "pending.json", ".json"};
    for (const char* name : others) tmp.write(name, R"({"script_on": true})");
    tmp.write("824315907.json", R"({"script_on": true})");
    GroupStore store(tmp.path());
    ASSERT_TRUE(store.load().has_value());
    EXPECT_EQ(store.count(), 1u);
    auto all = store.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all.contains("824315907"));
    // Nothing else was touched.
    for (const char* name : others) EXPECT_EQ(tmp.read(name), R"({"script_on": true})") << name;
}

TEST(GroupStore, LoadCreatesTheFolderAndFailsWhenItCannot) {
    TempDir tmp;
    GroupStore store(tmp / "a/b/群数据");
    ASSERT_TRUE(store.load().has_value());
    EXPECT_TRUE(fs::is_directory(tmp / "a/b/群数据"));

    // A regular file stands where a parent folder is needed. This stops root as well, which
    // removed permissions would not.
    tmp.write("file", "x");
    GroupStore blocked(tmp / "file/群数据");
    EXPECT_FALSE(blocked.load().has_value());
}

TEST(GroupStore, FullRecordRoundTripsWithKeysInFileOrder) {
    TempDir tmp;
    const GroupCfg full = fullRecord();
    {
        // This store is gone at the end of the block, so the second one can learn the record from
        // the file alone.
        GroupStore store(tmp.path());
        ASSERT_TRUE(store.save(42, full).has_value());
        store.flush();
    }
    const std::string text = tmp.read("42.json");
    std::vector<std::string> want = keysOf(kNewRecordFile);
    // insert puts the key in front of the one found, so reply_mode is expected between
    // join_default_act and checkin_ok_text.
    want.insert(std::find(want.begin(), want.end(), "checkin_ok_text"), "reply_mode");
    EXPECT_EQ(keysOf(text), want);

    GroupStore again(tmp.path());
    ASSERT_TRUE(again.load().has_value());
    ASSERT_NE(again.find(42), nullptr);
    EXPECT_EQ(*again.find(42), full);
    // Writing what was read gives the same bytes.
    EXPECT_EQ(serialize(*again.find(42)).value(), text);

    auto parsed = Json::parse(text);
    EXPECT_EQ(parsed["qa_precise"], Json::array());
    EXPECT_EQ(parsed["loop_tasks"], Json::parse(R"([{"interval":600,"text":"循环","next":1755158400}])"));
    EXPECT_EQ(parsed["target_list"], Json::parse(R"([{"user_id":11,"act":"mute"},{"user_id":12,"act":"recall"}])"));
    EXPECT_EQ(parsed["sched_tasks"][0], Json::parse(R"({"hour":8,"minute":30,"text":"早"})"));
    EXPECT_EQ(parsed["card_locks"][0], Json::parse(R"({"qq":21,"card":"锁定"})"));
    EXPECT_EQ(parsed["qa_fuzzy"][0], Json::parse(R"({"q":"问","a":"答"})"));
    // The comparisons above do not depend on key order, so the order inside a nested object needs
    // this separate check with OrderedJson.
    EXPECT_EQ(keysOf(OrderedJson::parse(text)["loop_tasks"][0].dump()),
              (std::vector<std::string>{"interval", "text", "next"}));
}

TEST(GroupStore, TheLastOfSeveralSavesIsWrittenOnce) {
    TempDir tmp;
    GroupStore store(tmp.path());
    GroupCfg first;
    first.mode = "mute";
    GroupCfg second;
    second.mode = "kick";
    second.reply_mode = "text";
    ASSERT_TRUE(store.save(5, first).has_value());
    ASSERT_TRUE(store.save(5, second).has_value());
    // The queue has one entry per group: the second save takes the place of the first instead of
    // adding a write.
    EXPECT_EQ(store.pendingCount(), 1u);
    EXPECT_EQ(*store.find(5), second);

    store.flush();
    auto written = Json::parse(tmp.read("5.json"));
    EXPECT_EQ(written["mode"], "kick");
    EXPECT_EQ(written["reply_mode"], "text");
}

TEST(GroupStore, SnapshotsStayAsTheyWereWhenTheRecordChanges) {
    TempDir tmp;
    GroupStore store(tmp.path());
    GroupCfgPtr before = store.get(6);
    // The change is made on a copy, and save puts a new object in the store while the old one
    // lives on with its holders. Code that keeps a snapshot during long work sees one steady
    // state, but has to call find again to see newer settings.
    GroupCfg changed = *before;
    changed.fuzzy = {"x"};
    ASSERT_TRUE(store.save(6, changed).has_value());
    EXPECT_TRUE(before->fuzzy.empty());
    EXPECT_EQ(store.find(6)->fuzzy, std::vector<std::string>{"x"});
}

TEST(GroupStore, AFailedWriteIsRetriedAtTheNextFlush) {
    TempDir tmp;
    GroupStore store(tmp.path());
    ASSERT_TRUE(store.load().has_value());
    // A folder where the file should go makes every write fail.
    fs::create_directories(tmp / "777.json/blocker");
    GroupCfg v1;
    v1.script_on = true;
    ASSERT_TRUE(store.save(777, v1).has_value());
    ASSERT_TRUE(store.save(778, v1).has_value());
    store.flush();
    // The flush goes on past a failing file: 778 is written, and 777 alone stays in the queue.
    EXPECT_EQ(store.pendingCount(), 1u);
    EXPECT_TRUE(fs::is_directory(tmp / "777.json"));
    EXPECT_TRUE(fs::is_regular_file(tmp / "778.json"));

    store.flush();  // still failing, still queued
    EXPECT_EQ(store.pendingCount(), 1u);

    // A newer form queued meanwhile replaces the failed one.
    GroupCfg v2 = v1;
    v2.mode = "kick";
    ASSERT_TRUE(store.save(777, v2).has_value());
    fs::remove_all(tmp / "777.json");
    store.flush();
    EXPECT_EQ(store.pendingCount(), 0u);
    auto written = Json::parse(tmp.read("777.json"));
    EXPECT_EQ(written["script_on"], true);
    // The first form had the default mode, recall, so this shows that the failed write was not put
    // back over the newer one.
    EXPECT_EQ(written["mode"], "kick");
    // No temporary files are left behind.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++files;
    EXPECT_EQ(files, 2u);
}

TEST(GroupStore, RepointEmptiesTheStoreAndLoadsTheOtherFolder) {
    TempDir tmp;
    tmp.write("a/1.json", R"({"script_on": true})");
    tmp.write("b/2.json", R"({"mode": "mute"})");
    GroupStore store(tmp / "a");
    ASSERT_TRUE(store.load().has_value());
    store.get(3);  // queued for folder a, dropped by the move
    EXPECT_EQ(store.count(), 2u);

    // The queued record of group 3 is discarded, not written to the old folder. A caller that
    // needs such changes has to flush before the move.
    store.repoint(tmp / "b");
    EXPECT_EQ(store.dir(), tmp / "b");
    EXPECT_EQ(store.count(), 1u);
    EXPECT_EQ(store.pendingCount(), 0u);
    EXPECT_EQ(store.find(1), nullptr);
    ASSERT_NE(store.find(2), nullptr);
    EXPECT_EQ(store.find(2)->mode, "mute");

    store.get(4);
    store.flush();
    EXPECT_TRUE(fs::exists(tmp / "b/4.json"));
    EXPECT_FALSE(fs::exists(tmp / "a/4.json"));
    EXPECT_FALSE(fs::exists(tmp / "a/3.json"));

    // A folder that does not exist yet is created.
    ASSERT_TRUE(store.repointAndLoad(tmp / "c/群数据").has_value());
    EXPECT_EQ(store.count(), 0u);
    EXPECT_TRUE(fs::is_directory(tmp / "c/群数据"));
    tmp.write("blocked", "");
    EXPECT_FALSE(store.repointAndLoad(tmp / "blocked/群数据").has_value());
}

// Waits (at most 10 s) until the file exists; a flush takes the queue before it writes.
bool waitForFile(const fs::path& path) {
    return test::waitUntil([&] { return fs::exists(path); }, 10s);
}

TEST(GroupStore, TheFlushLoopWritesUntilStopped) {
    TempDir tmp;
    GroupStore store(tmp.path(), 20ms);
    store.Start();
    store.get(11);
    ASSERT_TRUE(waitForFile(tmp / "11.json"));
    store.flush();  // waits for a write in progress
    EXPECT_EQ(tmp.read("11.json"), kNewRecordFile);

    store.Stop();
    store.Stop();  // idempotent
    ASSERT_TRUE(platform::tasks().waitIdle(10s));  // a round that began before Stop has ended
    store.get(12);
    // A second store on the same pace: by the time it has written twice, a loop of the
    // first one left running would have had its rounds as well.
    {
        GroupStore pace(tmp / "pace", 20ms);
        ASSERT_TRUE(pace.load());
        pace.Start();
        pace.get(1);
        ASSERT_TRUE(waitForFile(tmp / "pace/1.json"));
        pace.get(2);
        ASSERT_TRUE(waitForFile(tmp / "pace/2.json"));
    }
    EXPECT_EQ(store.pendingCount(), 1u);
    EXPECT_FALSE(fs::exists(tmp / "12.json"));

    store.Start();  // started again after a stop
    EXPECT_TRUE(waitForFile(tmp / "12.json"));
    store.Stop();
}

TEST(GroupStore, ConcurrentUpdatesAreNeverLost) {
    TempDir tmp;
    // At 1 ms the background loop flushes all through the test, so file writes overlap with the
    // updates.
    GroupStore store(tmp.path(), 1ms);
    store.Start();
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        // Every snapshot is one whole state: as many list entries as increments.
        auto consistent = [](const GroupCfg& c) {
            // The record starts at 600 with an empty list, and one update adds one to both. A
            // value of 603 must therefore come with three entries; a snapshot of a half-applied
            // change would break the match.
            return c.blacklist.size() == static_cast<std::size_t>(c.mute_seconds - 600);
        };
        while (!done) {
            for (const auto& [key, cfg] : store.all()) EXPECT_TRUE(consistent(*cfg)) << key;
            if (auto cfg = store.find(9)) {
                EXPECT_TRUE(consistent(*cfg));
            }
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Reading, changing and publishing must be one step. If two threads both started
                // from 650, both would store 651, and one increment and one list entry would be
                // gone.
                auto r = store.update(9, [&](GroupCfg& c) {
                    c.mute_seconds += 1;
                    c.blacklist.push_back(t * 1000 + i);
                });
                // In a thread, a failed ASSERT returns from this lambda alone, so the writer ends
                // early and the totals below fail as well.
                ASSERT_TRUE(r.has_value());
            }
        });
    }
    for (auto& w : writers) w.join();
    done = true;
    reader.join();
    store.Stop();
    // Stopping the loop may leave changes in the queue, so they are written by hand before the
    // file is read.
    store.flush();
    // With 4 threads of 200 rounds this is 600 + 800 = 1400, and the list has 800 entries.
    EXPECT_EQ(store.find(9)->mute_seconds, 600 + kThreads * kRounds);
    auto written = Json::parse(tmp.read("9.json"));
    EXPECT_EQ(written["mute_seconds"], 600 + kThreads * kRounds);
    EXPECT_EQ(written["blacklist"].size(), static_cast<std::size_t>(kThreads * kRounds));
}

TEST(GroupStore, CommitWritesTheFileBeforeItReturns) {
    TempDir tmp;
    GroupStore store(tmp.path());
    ASSERT_TRUE(store.load().has_value());
    // Queued changes: one of the committed group, one of another group.
    ASSERT_TRUE(store.update(31, [](GroupCfg& c) { c.fuzzy = {"广告"}; }).has_value());
    ASSERT_TRUE(store.update(32, [](GroupCfg& c) { c.mode = "kick"; }).has_value());
    ASSERT_EQ(store.pendingCount(), 2u);

    // commit starts from the newest record in memory, not from the file. The file then holds both
    // the queued change and this one, so the group's queued write has nothing left to do.
    auto committed = store.commit(31, [](GroupCfg& c) { c.script_on = true; });
    ASSERT_TRUE(committed.has_value()) << committed.error().message();
    // The result is the object now in the store, not a separate copy.
    EXPECT_EQ(store.find(31), *committed);
    EXPECT_TRUE((*committed)->script_on);
    EXPECT_EQ((*committed)->fuzzy, std::vector<std::string>{"广告"});  // built on the queued change

    // On disk without any flush, with the bytes and permission bits a flush gives.
    EXPECT_EQ(tmp.read("31.json"), serialize(**committed).value());
    EXPECT_EQ(fs::status(tmp / "31.json").permissions() & fs::perms::all, fs::perms(0644));
    // Only the committed group's queued write is dropped.
    EXPECT_EQ(store.pendingCount(), 1u);
    EXPECT_FALSE(fs::exists(tmp / "32.json"));

    // A group the store does not know yet is created and written the same way.
    ASSERT_TRUE(store.commit(33, [](GroupCfg& c) { c.detect_on = true; }).has_value());
    EXPECT_TRUE(Json::parse(tmp.read("33.json"))["detect_on"].get<bool>());
    // Still group 32 alone: a record created by commit is already on disk and is not queued as
    // well, unlike one created by get.
    EXPECT_EQ(store.pendingCount(), 1u);

    // What was committed is what a new store reads.
    GroupStore again(tmp.path());
    ASSERT_TRUE(again.load().has_value());
    ASSERT_NE(again.find(31), nullptr);
    EXPECT_EQ(*again.find(31), **committed);
}

TEST(GroupStore, AFailedCommitKeepsTheChangeQueuedAndReportsTheError) {
    TempDir tmp;
    GroupStore store(tmp.path());
    ASSERT_TRUE(store.load().has_value());
    // A folder where the file should go makes the write fail, also for root.
    fs::create_directories(tmp / "41.json/blocker");

    // The error means "not on disk yet", not "nothing happened". The change is not rolled back, so
    // a caller that repeats it would apply it twice; a later flush finishes the write.
    auto committed = store.commit(41, [](GroupCfg& c) { c.script_on = true; });
    ASSERT_FALSE(committed.has_value());
    EXPECT_NE(committed.error().message().find("41.json"), std::string::npos) << committed.error().message();
    ASSERT_NE(store.find(41), nullptr);
    EXPECT_TRUE(store.find(41)->script_on);  // changed in memory all the same
    EXPECT_EQ(store.pendingCount(), 1u);

    store.flush();  // still failing, still queued
    EXPECT_EQ(store.pendingCount(), 1u);

    fs::remove_all(tmp / "41.json");
    store.flush();
    EXPECT_EQ(store.pendingCount(), 0u);
    EXPECT_TRUE(Json::parse(tmp.read("41.json"))["script_on"].get<bool>());
    // No temporary files are left behind.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++files;
    EXPECT_EQ(files, 1u);
}

// Several threads change one group through commit (in one case alternating with update)
// while another thread flushes without pause. Every change adds one to mute_seconds, so
// the forms of the record are ordered by it: after a commit the file must never hold an
// older form than the one committed, and at the end it must hold exactly the record.
TEST(GroupStore, ConcurrentCommitsUpdatesAndFlushesNeverLeaveAnOlderFile) {
    struct Case {
        const char* name;
        // When set, half of a thread's 150 changes go through update, which leaves the writing to
        // a flush. Those queued forms then compete with the files that commits write.
        bool withUpdates;
    } cases[] = {{"commits only", false}, {"commits and updates", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        GroupStore store(tmp.path());
        ASSERT_TRUE(store.load().has_value());
        constexpr int kThreads = 4;
        constexpr int kRounds = 150;
        std::atomic<bool> done{false};
        std::thread flusher([&] {
            // With flushes in quick succession, one may have taken a form from the queue while a
            // commit writes a newer one. If the flush then wrote last, the older bytes would stay
            // on disk; this test is there to catch that order.
            while (!done) {
                store.flush();
                std::this_thread::yield();
            }
        });
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < kRounds; ++i) {
                    auto change = [&](GroupCfg& g) {
                        g.mute_seconds += 1;
                        g.blacklist.push_back(t * 1000 + i);
                    };
                    // Thread 0 updates in odd rounds and thread 1 in even ones, so in the same
                    // round some threads update while others commit.
                    if (c.withUpdates && (t + i) % 2 == 1) {
                        ASSERT_TRUE(store.update(9, change).has_value());
                        continue;
                    }
                    auto r = store.commit(9, change);
                    ASSERT_TRUE(r.has_value()) << r.error().message();
                    // The last argument turns off exceptions: a half-written file gives a value
                    // that is not an object, which the next check reports. An exception leaving
                    // this thread would end the whole test program.
                    const Json onDisk = Json::parse(tmp.read("9.json"), nullptr, false);
                    ASSERT_TRUE(onDisk.is_object());
                    // Not equality, because another thread may have written a newer form since the
                    // commit returned. After a commit of 700 the file may hold 703, but not 699.
                    EXPECT_GE(onDisk["mute_seconds"].get<int64_t>(), (*r)->mute_seconds);
                }
            });
        }
        for (auto& w : writers) w.join();
        done = true;
        flusher.join();
        store.flush();  // updates are deferred: one last flush writes them

        ASSERT_NE(store.find(9), nullptr);
        // In both cases 600 + 4 * 150 = 1200, as an update counts the same as a commit.
        EXPECT_EQ(store.find(9)->mute_seconds, 600 + kThreads * kRounds);
        EXPECT_EQ(store.pendingCount(), 0u);
        EXPECT_EQ(tmp.read("9.json"), serialize(*store.find(9)).value());
    }
}

TEST(GroupStore, SaveFileWritesAtOnceAndOnlyInsideTheFolder) {
    TempDir tmp;
    // The store works one level below the temporary folder, so a key that climbed out would leave
    // its file where the last check looks.
    GroupStore store(tmp / "data");
    ASSERT_TRUE(store.load().has_value());
    GroupCfg cfg;
    cfg.offi_on = true;
    ASSERT_TRUE(store.saveFile("123", cfg).has_value());
    EXPECT_EQ(Json::parse(tmp.read("data/123.json"))["offi_on"], true);
    // Unlike save, saveFile goes past the queue and leaves nothing for a flush.
    EXPECT_EQ(store.pendingCount(), 0u);

    // The key becomes a file name, so an empty one is refused, as are keys that climb, nest or
    // start at the root. The backslash is refused too, although Linux allows it in a file name.
    for (std::string_view key : {"", "../escape", "a/b", "/abs", "a\\b"})
        EXPECT_FALSE(store.saveFile(key, cfg).has_value()) << key;
    EXPECT_FALSE(fs::exists(tmp / "escape.json"));
}

TEST(GroupCfgText, DescribesItsSettings) {
    struct Case {
        std::string mode;
        std::string want;
    };
    // Just the exact words kick and mute add something to the recall. The comparison is case
    // sensitive, and an empty or unknown mode falls back to the mildest text.
    for (const auto& c : {Case{"kick", "撤回+踢出"}, Case{"mute", "撤回+禁言"}, Case{"recall", "仅撤回"},
                          Case{"", "仅撤回"}, Case{"KICK", "仅撤回"}}) {
        GroupCfg cfg;
        cfg.mode = c.mode;
        EXPECT_EQ(cfg.modeText(), c.want) << c.mode;
    }

    GroupCfg cfg;
    EXPECT_EQ(cfg.selfRecallText(), "关闭");
    // A negative number reads as switched off, just like 0, and is not printed as seconds.
    cfg.self_recall_seconds = -3;
    EXPECT_EQ(cfg.selfRecallText(), "关闭");
    cfg.self_recall_seconds = 45;
    EXPECT_EQ(cfg.selfRecallText(), "45 秒");

    EXPECT_EQ(cfg.joinReject(), "很抱歉，你暂未通过本群入群审核");
    // Blanks alone count as no text, the full-width space U+3000 included, so the standard
    // sentence is used.
    cfg.join_reject_text = " \u3000\t";
    EXPECT_EQ(cfg.joinReject(), "很抱歉，你暂未通过本群入群审核");
    cfg.join_reject_text = "请先改名";
    EXPECT_EQ(cfg.joinReject(), "请先改名");

    cfg.fuzzy = {"a", "b", "c"};
    cfg.precise = {"d"};
    // The pair holds the sizes from before the clearing, fuzzy first and then precise.
    EXPECT_EQ(cfg.clearAll(), (std::pair<std::size_t, std::size_t>{3, 1}));
    EXPECT_TRUE(cfg.fuzzy.empty());
    EXPECT_TRUE(cfg.precise.empty());
}

}  // namespace
}  // namespace orvinex::core
