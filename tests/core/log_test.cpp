#include "core/log.hpp"

#include <deque>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace orvinex::core {
namespace {

class FixedClock : public platform::Clock {
public:
    platform::TimePoint now() const override { return t; }
    std::shared_ptr<platform::TimerHandle> startTimer(std::chrono::milliseconds, std::function<void()>) const override {
        return nullptr;
    }
    platform::TimePoint t{};
};

TEST(LogBuffer, KeepsTheNewest800AndNumbersOnAfterClear) {
    LogBuffer buf(800);
    for (int i = 1; i <= 801; ++i) buf.Add(kInfo, std::to_string(i));
    auto all = buf.Snapshot();
    ASSERT_EQ(all.size(), 800u);
    EXPECT_EQ(all.front().seq, 2);
    EXPECT_EQ(all.back().seq, 801);
    EXPECT_EQ(all.front().text, "2");

    buf.Clear();
    EXPECT_TRUE(buf.Snapshot().empty());
    auto e = buf.Add(kError, "after clear");
    EXPECT_EQ(e.seq, 802);
    auto [after, last] = buf.SnapshotAfter(801);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].text, "after clear");
    EXPECT_EQ(last, 802);
}

TEST(LogBuffer, SnapshotAfterZeroIsBoundedTo100) {
    LogBuffer buf(800);
    for (int i = 0; i < 800; ++i) buf.Add(kInfo, "x");
    auto [first, last] = buf.SnapshotAfter(0);
    ASSERT_EQ(first.size(), 100u);
    EXPECT_EQ(first.front().seq, 701);
    EXPECT_EQ(last, 800);
    // A positive cursor is not bounded.
    EXPECT_EQ(buf.SnapshotAfter(600).first.size(), 200u);
    EXPECT_TRUE(buf.SnapshotAfter(800).first.empty());
}

// Lines of every length, some longer than all the room the buffer had, wrap around its
// end and make it grow: every snapshot still reads back the newest lines as they were added.
TEST(LogBuffer, LinesOfAnyLengthReadBackWhole) {
    constexpr std::size_t kKeep = 7;
    const std::size_t lengths[] = {0, 1, 17, 100, 3000, 9000, 60, 4095, 5, 250};
    LogBuffer buf(kKeep);
    std::deque<std::pair<int64_t, std::string>> model;
    int64_t seq = 0;
    for (int i = 0; i < 300; ++i) {
        if (i == 150) {
            buf.Clear();
            model.clear();
        }
        const std::size_t n = lengths[(i * 7 + i / 10) % std::size(lengths)];
        std::string text(n, static_cast<char>('a' + i % 26));
        if (n > 2) text.front() = text.back() = '|';
        const auto level = i % 3 == 0 ? kError : kInfo;
        const LogEntry added = buf.Add(level, text);
        EXPECT_EQ(added.seq, ++seq);
        EXPECT_EQ(added.text, text);
        model.emplace_back(seq, text);
        if (model.size() > kKeep) model.pop_front();

        const auto all = buf.Snapshot();
        ASSERT_EQ(all.size(), model.size()) << i;
        for (std::size_t k = 0; k < all.size(); ++k) {
            EXPECT_EQ(all[k].seq, model[k].first) << i;
            EXPECT_EQ(all[k].text, model[k].second) << i;
            EXPECT_EQ(all[k].level, model[k].first % 3 == 1 ? "ERROR" : "INFO") << i;
            EXPECT_EQ(all[k].time, added.time) << i;
        }
        const auto [after, last] = buf.SnapshotAfter(seq - 2);
        EXPECT_EQ(last, seq);
        ASSERT_EQ(after.size(), std::min<std::size_t>(2, model.size())) << i;
        EXPECT_EQ(after.back().text, text) << i;
    }
}

TEST(LogBuffer, TimeIsZeroPaddedTimeOfTheClocksZone) {
    // The machine's own zone does not matter: stamps are in the zone of the groups.
    setenv("TZ", "UTC", 1);
    tzset();
    FixedClock clock;
    clock.t = platform::TimePoint(std::chrono::seconds(1769846709));  // 2026-01-31 08:05:09 UTC
    LogBuffer buf(10, clock);
    EXPECT_EQ(buf.Add(kInfo, "x").time, "2026-01-31 16:05:09");
    clock.setZone(*platform::TimeZone::load("UTC"));
    EXPECT_EQ(buf.Add(kInfo, "y").time, "2026-01-31 08:05:09");
}

TEST(Logging, TagMessageTrimmedAndSinksCalled) {
    LogBuffer main(800), offi(800);
    std::vector<LogEntry> seen;
    connectLogs(&main, &offi);
    setLogSink([&](const LogEntry& e) { seen.push_back(e); });
    logLine("[连接]", "");
    logErr("[配置]", "保存失败: {}", "disk full");
    logOLine(kInfo, "连接", "AppID {} 上线", Masked{"1029384756"});
    setLogSink(nullptr);
    connectLogs(nullptr, nullptr);
    logLine("[连接]", "dropped while disconnected");

    auto entries = main.Snapshot();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, "[连接]");
    EXPECT_EQ(entries[0].level, "INFO");
    EXPECT_EQ(entries[1].text, "[配置] 保存失败: disk full");
    EXPECT_EQ(entries[1].level, "ERROR");
    ASSERT_EQ(seen.size(), 2u);
    auto o = offi.Snapshot();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].text, "[官机·连接] AppID *4756 上线");
}

TEST(Logging, SecretsNeverReachTheText) {
    EXPECT_EQ(fmt::format("{}", Secret{"hunter2"}), "******");
    EXPECT_EQ(fmt::format("{}", Secret{""}), "（未设置）");
    EXPECT_EQ(maskTail("abc"), "*abc");
}

}  // namespace
}  // namespace orvinex::core
