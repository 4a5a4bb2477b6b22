#include "onebot/write_batch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvinex::onebot {
namespace {

// A connection that only records what is handed to it: one entry per hand-over.
class RecordingConnection final : public platform::WsConnection {
public:
    Result<std::string> read() override { return fail("not for reading"); }
    void startReading(std::function<void(std::string_view)>, std::function<void(Error)>, std::function<void()>) override {}
    void post(std::string text, std::function<void(Result<>)>) override { handOvers.push_back({std::move(text)}); }
    void postAll(std::vector<Post> posts) override {
        std::vector<std::string> texts;
        for (auto& p : posts) texts.push_back(std::move(p.text));
        handOvers.push_back(std::move(texts));
    }
    Result<> writeText(std::string text) override {
        handOvers.push_back({std::move(text)});
        return {};
    }
    Result<> ping() override { return {}; }
    void close() override {}

    std::vector<std::vector<std::string>> handOvers;
};

using HandOvers = std::vector<std::vector<std::string>>;

TEST(WriteBatch, HeldFramesLeaveTogetherInTheOrderTheyWereIssued) {
    auto ws = std::make_shared<RecordingConnection>();
    auto other = std::make_shared<RecordingConnection>();
    WriteBatch batch(ws);
    WriteBatch::Post post{"a", {}};
    // Not holding: the caller sends the frame itself, and it is left intact for that.
    EXPECT_FALSE(batch.offer(ws.get(), post));
    EXPECT_EQ(post.text, "a");

    batch.hold();
    for (const char* text : {"1", "2", "3"}) {
        WriteBatch::Post p{text, {}};
        ASSERT_TRUE(batch.offer(ws.get(), p));
    }
    WriteBatch::Post elsewhere{"x", {}};
    EXPECT_FALSE(batch.offer(other.get(), elsewhere)) << "a frame for another connection was kept";
    EXPECT_TRUE(ws->handOvers.empty()) << "a held frame left before the flush";

    batch.flush();
    EXPECT_EQ(ws->handOvers, (HandOvers{{"1", "2", "3"}}));
    EXPECT_TRUE(batch.holding());
    WriteBatch::Post fourth{"4", {}};
    ASSERT_TRUE(batch.offer(ws.get(), fourth));
    batch.flush();
    batch.flush();  // nothing waits: no empty hand-over
    WriteBatch::Post fifth{"5", {}};
    ASSERT_TRUE(batch.offer(ws.get(), fifth));
    batch.release();
    EXPECT_EQ(ws->handOvers, (HandOvers{{"1", "2", "3"}, {"4"}, {"5"}}));
    WriteBatch::Post late{"6", {}};
    EXPECT_FALSE(batch.offer(ws.get(), late)) << "released, the batch still kept a frame";
    EXPECT_TRUE(other->handOvers.empty());
}

}  // namespace
}  // namespace orvinex::onebot
