#include "moderation/msg_buffer.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace orvinex::moderation {
namespace {

std::vector<int64_t> mids(const std::vector<MsgRec>& recs) {
    std::vector<int64_t> out;
    for (const auto& r : recs) out.push_back(r.mid);
    return out;
}

TEST(MsgBuf, KeepsTheNewest300PerGroupOldestFirst) {
    MsgBuf buf;
    for (int64_t i = 1; i <= 301; ++i) buf.push(1, 7, i, "member");
    buf.push(2, 8, 9000, "admin");

    auto g1 = buf.list(1);
    ASSERT_EQ(g1.size(), MsgBuf::kCapacity);
    EXPECT_EQ(g1.front().mid, 2);  // the first message is gone
    EXPECT_EQ(g1.back().mid, 301);
    EXPECT_EQ(buf.list(2), (std::vector<MsgRec>{{8, 9000, "admin"}}));
    EXPECT_TRUE(buf.list(3).empty());
}

TEST(MsgBuf, RemoveMidsKeepsTheOthersInOrder) {
    MsgBuf buf;
    for (int64_t i = 1; i <= 6; ++i) buf.push(1, 7, i, "member");
    buf.push(2, 7, 3, "member");  // the same id in another group stays

    buf.removeMids(1, {5, 2, 42});
    EXPECT_EQ(mids(buf.list(1)), (std::vector<int64_t>{1, 3, 4, 6}));
    EXPECT_EQ(mids(buf.list(2)), (std::vector<int64_t>{3}));
    buf.removeMids(9, {1});  // unknown group: nothing happens
    buf.removeMids(1, {});
    EXPECT_EQ(buf.list(1).size(), 4u);
}

// Removing from a full group whose oldest record is no longer the first one stored keeps the
// order, and the next records fill up again to the capacity.
TEST(MsgBuf, RemovingFromAWrappedGroupKeepsTheOrder) {
    MsgBuf buf;
    for (int64_t i = 1; i <= 350; ++i) buf.push(1, 7, i, i % 2 == 0 ? "admin" : "member");
    buf.removeMids(1, {51, 100, 350});
    auto left = buf.list(1);
    ASSERT_EQ(left.size(), MsgBuf::kCapacity - 3);
    EXPECT_EQ(left.front(), (MsgRec{7, 52, "admin"}));
    EXPECT_EQ(left.back(), (MsgRec{7, 349, "member"}));
    for (std::size_t k = 1; k < left.size(); ++k) EXPECT_LT(left[k - 1].mid, left[k].mid);

    for (int64_t i = 351; i <= 360; ++i) buf.push(1, 7, i, "member");
    auto again = buf.list(1);
    ASSERT_EQ(again.size(), MsgBuf::kCapacity);
    EXPECT_EQ(again.front().mid, 59);  // three filled the room, 52..58 made room for seven
    EXPECT_EQ(again.back().mid, 360);
    for (std::size_t k = 1; k < again.size(); ++k) EXPECT_LT(again[k - 1].mid, again[k].mid);
}

TEST(MsgBuf, ListIsASnapshot) {
    MsgBuf buf;
    buf.push(1, 7, 1, "member");
    auto snap = buf.list(1);
    buf.push(1, 7, 2, "member");
    buf.removeMids(1, {1});
    EXPECT_EQ(mids(snap), (std::vector<int64_t>{1}));
    EXPECT_EQ(mids(buf.list(1)), (std::vector<int64_t>{2}));
}

TEST(MsgBuf, ConcurrentPushListAndRemove) {
    MsgBuf buf;
    constexpr int kThreads = 4, kPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&buf, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const int64_t mid = t * 100000 + i;
                buf.push(1, t, mid, "member");
                buf.push(100 + t, t, mid, "member");
                if (i % 3 == 0) buf.removeMids(1, {mid});
                (void)buf.list(1);
            }
        });
    for (auto& th : threads) th.join();

    auto shared = buf.list(1);
    EXPECT_LE(shared.size(), MsgBuf::kCapacity);
    for (const auto& r : shared) EXPECT_NE(r.mid % 100000 % 3, 0) << r.mid;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread's own group holds exactly its newest 300, in push order.
        auto own = mids(buf.list(100 + t));
        ASSERT_EQ(own.size(), MsgBuf::kCapacity);
        for (std::size_t i = 0; i < own.size(); ++i) EXPECT_EQ(own[i], t * 100000 + kPerThread - 300 + int64_t(i));
    }
}

}  // namespace
}  // namespace orvinex::moderation
