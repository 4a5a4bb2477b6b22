#include "core/pending_file.hpp"

#include <filesystem>

#include <gtest/gtest.h>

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

TEST(PendingFile, ADamagedFileIsSetAsideAndStartsEmpty) {
    TempDir dir;
    dir.write("pending.json", "{\"a\": [1, 2");
    PendingFile file([&] { return dir.path(); });
    EXPECT_TRUE(file.read("a").is_null());
    EXPECT_EQ(dir.read("pending.json.bad"), "{\"a\": [1, 2");
    ASSERT_TRUE(file.write("a", Json::array({3})));
    PendingFile again([&] { return dir.path(); });
    EXPECT_EQ(again.read("a"), Json::array({3}));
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
