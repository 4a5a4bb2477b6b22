#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace orvinex::platform {
namespace {

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(Files, AtomicWriteReplacesWholeFileWithRequestedMode) {
    test::TempDir dir;
    auto file = dir / "secret.json";
    ASSERT_TRUE(writeFileAtomic(file, "first", kSecretFile));
    ASSERT_TRUE(writeFileAtomic(file, "second", kSecretFile));
    EXPECT_EQ(*readFile(file), "second");
    EXPECT_EQ(modeOf(file), 0600u);
    ASSERT_TRUE(writeFileAtomic(dir / "public.json", "x"));
    EXPECT_EQ(modeOf(dir / "public.json"), 0644u);
    // No temporary file is left behind.
    int count = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++count;
    EXPECT_EQ(count, 2);
}

TEST(Files, WriteIntoMissingFolderFailsAndLeavesNothing) {
    test::TempDir dir;
    auto r = writeFileAtomic(dir / "no/such/file.json", "x");
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(dir / "no"));
    // A directory in the way of the target is an error, not a silent success.
    fs::create_directory(dir / "taken");
    fs::create_directory(dir / "taken/inner");
    EXPECT_FALSE(writeFileAtomic(dir / "taken", "x"));
}

TEST(Files, AFolderThatCannotBeSyncedIsAnError) {
    if (::geteuid() == 0) GTEST_SKIP() << "root opens folders whatever their permission bits";
    test::TempDir dir;
    // Write and search permission let the file be created and renamed; without read
    // permission the folder cannot be opened for its sync.
    ASSERT_TRUE(ensureDir(dir / "wx"));
    fs::permissions(dir / "wx", fs::perms(0300));
    auto r = writeFileAtomic(dir / "wx/file.json", "x");
    fs::permissions(dir / "wx", fs::perms(0755));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("sync folder ")) << r.error().message();
    EXPECT_EQ(*readFile(dir / "wx/file.json"), "x");  // the file itself is in place
}

TEST(Files, ReadMissingFileFails) {
    test::TempDir dir;
    EXPECT_FALSE(readFile(dir / "absent"));
}

TEST(Files, EnsureDirCreatesParentsWith0755) {
    test::TempDir dir;
    ASSERT_TRUE(ensureDir(dir / "a/b/c"));
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
    EXPECT_EQ(modeOf(dir / "a/b"), 0755u);
    ASSERT_TRUE(ensureDir(dir / "a/b/c"));  // existing is fine
    dir.write("file", "x");
    EXPECT_FALSE(ensureDir(dir / "file"));
}

TEST(Files, IsInsideRejectsEscapes) {
    test::TempDir dir;
    auto base = dir / "root";
    struct Case {
        std::string rel;
        bool inside;
    } cases[] = {{"x", true}, {"x/y", true}, {"..", false}, {"../x", false}, {"x/../../y", false}, {".", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(isInside(base, base / c.rel), c.inside) << c.rel;
    EXPECT_FALSE(isInside(base, "/etc/passwd"));
}

TEST(Files, ExeDirIsTheTestProgramsFolder) {
    EXPECT_TRUE(fs::exists(exeDir() / "test_platform"));
}

}  // namespace
}  // namespace orvinex::platform
