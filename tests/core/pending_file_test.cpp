#include "core/pending_file.hpp"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "support/temp_dir.hpp"

namespace orvinex::core {
namespace {

using test::TempDir;

TEST(PendingFile, SectionsAreWrittenWholeAndReadBack) {
    TempDir dir;
    PendingFile file([&] { return dir.path(); });
    EXPECT_TRUE(file.read("a").is_null());  // no file yet
    ASSERT_TRUE(file.write("a", Json::array({1, 2})));
    ASSERT_TRUE(file.write("b", Json{{"next", 3}}));
    PendingFile again([&] { return dir.path(); });
    EXPECT_EQ(again.read("a"), Json::array({1, 2}));
    EXPECT_EQ(again.read("b"), (Json{{"next", 3}}));
}

TEST(PendingFile, EachDamagedFileIsSetAsideWithItsTimeAndStartsEmpty) {
    TempDir dir;
    platform::VirtualClock clock;
    const std::vector<std::string> damaged = {"{\"a\": [1, 2", "[]", "{\"b\""};
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        dir.write("pending.json", damaged[i]);
        PendingFile file([&] { return dir.path(); }, clock);
        EXPECT_TRUE(file.read("a").is_null());
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "pending.json"));
        ASSERT_TRUE(file.write("a", Json::array({3})));
        PendingFile again([&] { return dir.path(); }, clock);
        EXPECT_EQ(again.read("a"), Json::array({3}));
        // The third within the same second as the second.
        if (i == 0) clock.advance(std::chrono::seconds(5));
    }
    std::vector<std::string> asides;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("pending.json.bad-")) asides.push_back(e.path().filename().string());
    std::sort(asides.begin(), asides.end());
    EXPECT_EQ(asides, (std::vector<std::string>{"pending.json.bad-20261215-083000", "pending.json.bad-20261215-083005",
                                                "pending.json.bad-20261215-083005-1"}));
    // Every damaged file is kept, none over another.
    for (std::size_t i = 0; i < asides.size(); ++i) EXPECT_EQ(dir.read(asides[i]), damaged[i]) << asides[i];
}

TEST(PendingFile, FollowsTheFolderItIsGiven) {
    TempDir one, two;
    const std::filesystem::path* current = &one.path();
    PendingFile file([&] { return *current; });
    ASSERT_TRUE(file.write("a", 1));
    current = &two.path();
    EXPECT_TRUE(file.read("a").is_null());
    ASSERT_TRUE(file.write("b", 2));
    EXPECT_TRUE(std::filesystem::exists(two.path() / "pending.json"));
    PendingFile first([&] { return one.path(); });
    EXPECT_EQ(first.read("a"), 1);
    EXPECT_TRUE(first.read("b").is_null());
}

TEST(PendingFile, AFailedWriteIsRetriedUntilItSucceeds) {
    TempDir dir;
    PendingFile file([&] { return dir.path(); });
    std::filesystem::create_directories(dir / "pending.json/blocker");
    EXPECT_FALSE(file.write("verify", Json::array({42})));
    EXPECT_FALSE(file.retry());
    std::filesystem::remove_all(dir / "pending.json");
    EXPECT_TRUE(file.retry());
    PendingFile again([&] { return dir.path(); });
    EXPECT_EQ(again.read("verify"), Json::array({42}));
    EXPECT_TRUE(file.retry());
}

}  // namespace
}  // namespace orvinex::core
