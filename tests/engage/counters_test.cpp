/*
 * Exercises the speech, invite and check-in stores on real files in a temporary folder, under a
 * virtual clock. A store counts in memory, marks the touched group dirty and writes its JSON file
 * on flush(), so the tests count, move the clock, flush, and then read the file or open a second
 * store on the same folder. The last cases cover files that cannot be decoded or read, and a
 * change of folder while another thread is counting.
 */
#include "engage/counters.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace orvinex::engage {
namespace {

using namespace std::chrono;
using platform::VirtualClock;

// A local time (UTC+8, the virtual clock's zone) as a point in time.
platform::TimePoint at(int y, unsigned m, unsigned d, int hh = 12, int mm = 0, int ss = 0) {
    // The hour is shifted by -8 before it is added and may go negative: hh = 0 gives 16:00 UTC of
    // the day before, which is local midnight.
    return platform::TimePoint{sys_days{year{y} / month{m} / day{d}}} + hours(hh - 8) + minutes(mm) + seconds(ss);
}

// A missing or malformed file fails the test without ending it: "null" and then an empty Json
// stand in, so an empty result is not dereferenced.
Json readJson(const fs::path& file) {
    auto text = platform::readFile(file);
    EXPECT_TRUE(text) << file;
    auto j = parseJson(text ? *text : "null");
    EXPECT_TRUE(j);
    return j ? *j : Json();
}

// gtest builds a new fixture for each test. Stores made in a test body are destroyed before it,
// which keeps the clock pointer from opts() valid.
struct Stores : ::testing::Test {
    test::TempDir dir;
    VirtualClock clock{at(2026, 12, 15, 9, 5, 33)};
    CounterStoreOptions opts() {
        CounterStoreOptions o;
        o.clock = &clock;
        return o;
    }
};

TEST_F(Stores, StatsFileAfterAFlushAndAfterARestart) {
    {
        StatsStore s(dir.path(), opts());
        s.Add(100, 222, "小红");
        s.Add(100, 111, "小明");
        s.Add(100, 222, "");  // an empty name keeps the stored one
        EXPECT_EQ(s.dirtyCount(), 1u);
        s.flush();
        EXPECT_EQ(s.dirtyCount(), 0u);
    }
    // Keys ascending, fields in order, two-space indentation.
    EXPECT_EQ(dir.read("100_统计.json"), R"({
  "daily": {
    "2026-12-15": {
      "111": 1,
      "222": 2
    }
  },
  "monthly": {
    "2026-12": {
      "111": 1,
      "222": 2
    }
  },
  "yearly": {
    "2026": {
      "111": 1,
      "222": 2
    }
  },
  "nick": {
    "111": "小明",
    "222": "小红"
  }
})");
    StatsStore again(dir.path(), opts());
    EXPECT_EQ(again.userCount(100, Dimension::Daily, "2026-12-15", 222), 2);
    EXPECT_EQ(again.userCount(100, Dimension::Yearly, "2026", 111), 1);
    EXPECT_EQ(again.userCount(100, Dimension::Monthly, "2026-11", 111), 0);
    EXPECT_EQ(again.nickOf(100, 222), "小红");
    EXPECT_EQ(again.nickOf(100, 333), "未知");
    EXPECT_EQ(again.dirtyCount(), 0u);  // reading marks nothing
}

TEST_F(Stores, DaysAndMonthsArePrunedYearsAreNot) {
    StatsStore s(dir.path(), opts());
    // 41 days from 2026-12-15 on: the 41st drops the first; across the year end.
    for (int i = 0; i < 41; ++i) {
        // Day 41 is 2026-12-15 plus 40 days, 2027-01-24, which leaves the 40 days from 2026-12-16
        // on.
        s.Add(1, 5, "");
        clock.advance(hours(24));
    }
    EXPECT_EQ(s.userCount(1, Dimension::Daily, "2026-12-15", 5), 0);
    EXPECT_EQ(s.userCount(1, Dimension::Daily, "2026-12-16", 5), 1);
    EXPECT_EQ(s.userCount(1, Dimension::Daily, "2027-01-24", 5), 1);
    for (int i = 0; i < 15; ++i) {
        s.Add(1, 5, "");
        // Steps of 31 days from 2027-01-25 touch 15 more months up to 2028-04, jumping over
        // November 2027 (10-31 to 12-01). With 2026-12 that makes 16, one more than is kept.
        clock.advance(hours(24 * 31));
    }
    s.flush();
    Json j = readJson(s.fileOf(1));
    // The latest days lie a month apart and there are still 40 of them, so the limit counts
    // recorded days, not their age.
    EXPECT_EQ(j["daily"].size(), 40u);
    EXPECT_EQ(j["monthly"].size(), 15u);
    EXPECT_FALSE(j["monthly"].contains("2026-12"));
    EXPECT_EQ(j["yearly"].size(), 3u);  // 2026, 2027, 2028
    // One add a day from December 15 to 31 makes 17; the yearly figure outlives the pruned days
    // and month.
    EXPECT_EQ(j["yearly"]["2026"]["5"], 17);
}

TEST_F(Stores, RankingsOrderByCountThenNumber) {
    StatsStore s(dir.path(), opts());
    for (int64_t uid : {30, 10, 20, 40, 40, 50, 50, 50}) s.Add(7, uid, "");
    // Members 10, 20 and 30 tie at 1 and the lower number goes first, so the limit of 4 cuts off
    // 30.
    EXPECT_EQ(s.topN(7, Dimension::Daily, "2026-12-15", 4),
              (std::vector<StatItem>{{50, 3}, {40, 2}, {10, 1}, {20, 1}}));
    EXPECT_TRUE(s.topN(7, Dimension::Daily, "2026-12-14", 10).empty());

    InviteStore inv(dir.path(), opts());
    inv.Add(7, 9);
    inv.Add(7, 3);
    inv.setNick(7, 3, "邀请人");
    EXPECT_EQ(inv.topN(7, 10), (std::vector<StatItem>{{3, 1}, {9, 1}}));
    inv.flush();
    // Clearing a member with nothing counted changes nothing.
    EXPECT_EQ(inv.clear(7, 12345), 0);
    inv.setNick(7, 3, "邀请人");
    EXPECT_EQ(inv.dirtyCount(), 0u);
    // Returns the removed count and drops the cached name with it; unlike the two calls before,
    // this marks the group dirty.
    EXPECT_EQ(inv.clear(7, 3), 1);
    EXPECT_EQ(inv.nickCached(7, 3), "");
    EXPECT_EQ(inv.dirtyCount(), 1u);
}

TEST_F(Stores, StreaksFollowTheCalendar) {
    struct Case {
        platform::TimePoint first, second;
        int64_t streak;
    } cases[] = {
        {at(2024, 2, 28), at(2024, 2, 29), 2},   // leap day
        {at(2024, 2, 29), at(2024, 3, 1), 2},    // after a leap day
        {at(2023, 2, 28), at(2023, 3, 1), 2},    // no leap day
        {at(2026, 12, 31, 23, 59, 59), at(2027, 1, 1, 0, 0, 1), 2},  // year end, two seconds apart
        {at(2026, 4, 30, 0, 0, 1), at(2026, 5, 1, 23, 59, 59), 2},   // month end, almost two days apart
        {at(2026, 1, 1), at(2026, 1, 3), 1},     // a day's gap restarts the streak
        {at(2026, 3, 1), at(2027, 3, 2), 1},
    };
    int64_t group = 1;
    for (const auto& c : cases) {
        // Folder, clock and store are made anew per case, since the cases start on different
        // dates; the clock is declared before the store and so outlives it.
        test::TempDir d;
        VirtualClock clk(c.first);
        CounterStoreOptions o;
        o.clock = &clk;
        CheckinStore s(d.path(), o);
        auto r1 = s.checkin(group, 42);
        EXPECT_EQ(r1.streak, 1);
        clk.advanceTo(c.second);
        auto r2 = s.checkin(group, 42);
        EXPECT_FALSE(r2.already);
        EXPECT_EQ(r2.streak, c.streak) << group;
        EXPECT_EQ(r2.total, 2);
        ++group;
    }
}

TEST_F(Stores, CheckinTwiceADayAndTheRollOver) {
    CheckinStore s(dir.path(), opts());
    auto a = s.checkin(5, 111);
    EXPECT_EQ((std::tuple{a.already, a.rank, a.total, a.streak, a.time, a.todayCount}),
              (std::tuple{false, int64_t{1}, int64_t{1}, int64_t{1}, std::string("09:05:33"), int64_t{1}}));
    clock.advance(minutes(5));
    s.checkin(5, 222);
    // A repeat returns the rank and time of the first check-in but the current number of members,
    // here 2.
    auto again = s.checkin(5, 111);
    EXPECT_TRUE(again.already);
    EXPECT_EQ(again.rank, 1);
    EXPECT_EQ(again.time, "09:05:33");
    EXPECT_EQ(again.todayCount, 2);
    EXPECT_EQ(s.todayList(5), (std::vector<CheckinRec>{{111, "09:05:33"}, {222, "09:10:33"}}));
    s.flush();
    Json j = readJson(s.fileOf(5));
    EXPECT_EQ(j["day"], "2026-12-15");
    EXPECT_EQ(j["order"], (Json{"111", "222"}));
    EXPECT_EQ(j["users"]["111"], (Json{{"total", 1}, {"streak", 1}, {"last", "2026-12-15"}}));

    // After midnight the first look empties today's order and marks the file dirty.
    clock.advanceTo(at(2026, 12, 16, 0, 0, 1));
    // info() itself does the roll-over. The day's order and times go, while the member's last date
    // and streak stay, so a check-in later on this day can still continue the streak.
    auto info = s.info(5, 111);
    EXPECT_FALSE(info.signedToday);
    EXPECT_EQ(info.todayCount, 0);
    EXPECT_EQ(info.last, "2026-12-15");
    EXPECT_EQ(info.streak, 1);
    EXPECT_EQ(s.dirtyCount(), 1u);
    s.flush();
    j = readJson(s.fileOf(5));
    EXPECT_EQ(j["day"], "2026-12-16");
    EXPECT_EQ(j["order"], Json::array());
    EXPECT_EQ(j["times"], Json::object());
    EXPECT_EQ(j["users"].size(), 2u);

    EXPECT_EQ(s.clear(5), 2);
    s.flush();
    j = readJson(s.fileOf(5));
    EXPECT_EQ(j, (Json{{"users", Json::object()}, {"day", ""}, {"order", Json::array()}, {"times", Json::object()}}));
}

// The contents fail at different depths: no JSON at all, a number in place of the "daily" object,
// a text in place of a count, an array at the top.
TEST_F(Stores, AFileThatDoesNotDecodeIsSetAsideNotOverwritten) {
    struct Case {
        const char* content;
    } cases[] = {{"{not json"}, {R"({"daily": 5})"}, {R"({"daily": {"2026-12-15": {"1": "x"}}})"}, {"[]"}};
    int64_t group = 100;
    for (const auto& c : cases) {
        const std::string name = std::to_string(group) + "_统计.json";
        dir.write(name, c.content);
        StatsStore s(dir.path(), opts());
        s.Add(group, 1, "");
        s.flush();
        EXPECT_EQ(dir.read(name + ".bad"), c.content);  // the bad file kept aside, byte for byte
        EXPECT_EQ(readJson(dir / name)["yearly"]["2026"]["1"], 1);
        ++group;
    }
    // A second bad file of the same group does not replace the first one set aside.
    dir.write("100_统计.json", "garbage 2");
    StatsStore s(dir.path(), opts());
    // No flush follows: the bad file is already set aside before one, and the suffix moves on to
    // .bad2 because .bad is taken.
    s.Add(100, 1, "");
    EXPECT_EQ(dir.read("100_统计.json.bad"), "{not json");
    EXPECT_EQ(dir.read("100_统计.json.bad2"), "garbage 2");
}

TEST_F(Stores, AFileThatCannotBeReadIsLeftAlone) {
    // A folder where the file should be: it exists but cannot be read as a file.
    fs::create_directories(dir / "100_签到.json");
    dir.write("100_签到.json/keep", "x");
    CheckinStore s(dir.path(), opts());
    auto r = s.checkin(100, 1);
    EXPECT_EQ(r.rank, 1);
    s.flush();
    EXPECT_EQ(s.dirtyCount(), 0u);
    EXPECT_TRUE(fs::is_directory(dir / "100_签到.json"));
    EXPECT_EQ(dir.read("100_签到.json/keep"), "x");
}

TEST_F(Stores, AnAccountSwitchLosesNoCount) {
    test::TempDir other;
    auto s = std::make_shared<StatsStore>(dir.path(), opts());
    std::atomic<bool> stop{false};
    std::atomic<int64_t> added{0};
    std::thread counter([&] {
        while (!stop) {
            s->Add(9, 1, "");
            // Raised after Add() returns, so it can lag one behind the store; the two are sure to
            // agree only once the thread is joined.
            ++added;
        }
    });
    while (added < 200) std::this_thread::yield();
    // What the App does: flush, stop, flush, re-point, start — while counting goes on.
    s->flush();
    s->Stop();
    // Catches what was counted between the first flush and Stop(), while the store still points at
    // the old folder.
    s->flush();
    s->repoint(other.path());
    s->Start();
    while (added < 400) std::this_thread::yield();
    stop = true;
    counter.join();
    s->flush();
    // The sum matches only if each add lands in exactly one folder: a lost add makes it too small,
    // counts carried over into the new folder make it too large.
    const int64_t before = readJson(dir / "9_统计.json")["yearly"]["2026"]["1"];
    const int64_t after = readJson(other / "9_统计.json")["yearly"]["2026"]["1"];
    EXPECT_EQ(before + after, added.load());
    EXPECT_GT(after, 0);
}

}  // namespace
}  // namespace orvinex::engage
