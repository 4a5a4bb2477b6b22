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

// The pools are bounded: once the cells for long texts are all taken, a long message keeps
// only its last kShort characters (one of exactly kShort is still kept whole); once every
// slot is taken, a new sender is not kept until a sweep frees the silent ones.
TEST(WordWindow, BoundedPoolsCutLongTextsAndTurnAwayNewSendersUntilASweep) {
    WordWindow w;
    const platform::TimePoint t0{};
    std::u32string longText(WordWindow::kShort + 5, U'x');
    longText.back() = U'y';
    int64_t user = 0;
    for (; user < static_cast<int64_t>(WordWindow::kMaxCells); ++user) w.add(1, user, user, t0, longText);
    EXPECT_EQ(w.earlier(1, 0, t0).front().folded, longText);

    struct Case {
        std::size_t size;
        std::size_t kept;
    };
    for (const Case c : {Case{WordWindow::kShort, WordWindow::kShort}, Case{WordWindow::kShort + 1, WordWindow::kShort}}) {
        std::u32string text(c.size, U'a');
        text.front() = U'b';
        text.back() = U'z';
        w.add(2, user, user, t0, text);
        const auto kept = w.earlier(2, user, t0);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept.front().folded, std::u32string_view(text).substr(c.size - c.kept)) << c.size;
        ++user;
    }
    // A cell given back (the sender's messages forgotten) serves the next long message, not
    // a short one.
    w.forget(1, 0);
    w.add(3, 1, 1, t0, std::u32string(WordWindow::kShort, U'c'));
    w.add(3, 2, 2, t0, longText);
    EXPECT_EQ(w.earlier(3, 2, t0).front().folded, longText);

    for (; w.senders() < WordWindow::kMaxSenders; ++user) w.add(4, user, user, t0, U"ab");
    w.add(5, 1, 1, t0 + 1s, U"ab");
    EXPECT_TRUE(w.earlier(5, 1, t0 + 1s).empty());
    EXPECT_EQ(w.senders(), WordWindow::kMaxSenders);
    // Past the span, the next new sender's add sweeps the silent ones away first.
    w.add(5, 1, 1, t0 + 11s, U"ab");
    EXPECT_EQ(w.earlier(5, 1, t0 + 11s).size(), 1u);
    EXPECT_EQ(w.senders(), 1u);
}

}  // namespace
}  // namespace orvinex::group
