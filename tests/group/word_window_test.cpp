#include "group/word_window.hpp"

#include <gtest/gtest.h>

namespace orvinex::group {
namespace {

using namespace std::chrono_literals;

TEST(WordWindow, KeepsTheLastMessagesOfTheSpanPerSender) {
    WordWindow w;
    const platform::TimePoint t0{};
    for (int i = 0; i < 6; ++i) w.add(1, 7, 100 + i, t0 + std::chrono::seconds(i), U"ab");
    w.add(1, 8, 200, t0, U"cd");   // another sender
    w.add(2, 7, 300, t0, U"ef");   // the same sender in another group
    w.add(1, 7, 999, t0 + 6s, U""); // nothing to keep
    const auto& kept = w.earlier(1, 7, t0 + 6s);
    ASSERT_EQ(kept.size(), WordWindow::kEarlier);
    EXPECT_EQ(kept.front().messageId, 102);
    EXPECT_EQ(kept.back().messageId, 105);
    // 10 seconds after the message: still inside; later: gone.
    EXPECT_EQ(w.earlier(1, 7, t0 + 13s).size(), 3u);  // sent at 3, 4 and 5 s
    EXPECT_TRUE(w.earlier(1, 7, t0 + 16s).empty());
    EXPECT_EQ(w.earlier(1, 8, t0 + 10s).size(), 1u);
    w.forget(2, 7);
    EXPECT_TRUE(w.earlier(2, 7, t0).empty());
}

TEST(WordWindow, KeepsOnlyTheEndOfALongMessage) {
    WordWindow w;
    std::u32string longText(200, U'x');
    longText.back() = U'y';
    w.add(1, 7, 1, {}, longText);
    const auto& kept = w.earlier(1, 7, {});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.front().folded.size(), WordWindow::kTail);
    EXPECT_EQ(kept.front().folded.back(), U'y');
}

TEST(WordWindow, SendersWhoFellSilentAreSweptAway) {
    WordWindow w;
    const platform::TimePoint t0{};
    for (int64_t user = 0; user < 1000; ++user) w.add(1, user, user, t0, U"ab");
    EXPECT_EQ(w.senders(), 1000u);
    // Much later, one busy sender: the silent ones go at the next sweep.
    for (int i = 0; i < 1100; ++i) w.add(1, 5000, i, t0 + 60s, U"ab");
    EXPECT_EQ(w.senders(), 1u);
    // With more senders than 1,024 kept, the sweep waits for as many adds as there are senders
    // (so its cost per message stays constant), and still comes.
    for (int64_t user = 0; user < 5000; ++user) w.add(2, user, user, t0 + 60s, U"ab");
    for (int i = 0; i < 5100; ++i) w.add(1, 5000, i, t0 + 120s, U"ab");
    EXPECT_EQ(w.senders(), 1u);
}

}  // namespace
}  // namespace orvinex::group
