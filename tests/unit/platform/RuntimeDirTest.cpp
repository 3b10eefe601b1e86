// The command socket directory's checks: what is refused, fixed or kept.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/RuntimeDir.h"

TEST(RuntimeDirTest, JudgesTheDirectory) {
    // Ours (or root's) with the right mode and our group: nothing to do.
    auto v = RuntimeDir::JudgeDir(S_IFDIR | 01770, 0, 0, 0, 0);
    EXPECT_FALSE(v.refuse || v.setMode || v.takeOwnership || v.setGroup);
    v = RuntimeDir::JudgeDir(S_IFDIR | 01770, 1000, 1000, 1000, 1000);
    EXPECT_FALSE(v.refuse || v.setMode || v.takeOwnership || v.setGroup);
    // Open to every account, as it once was: closed quietly.
    v = RuntimeDir::JudgeDir(S_IFDIR | 01777, 1000, 1000, 1000, 1000);
    EXPECT_TRUE(v.setMode);
    EXPECT_FALSE(v.unsafe || v.refuse);
    // World-writable without the sticky bit: fixed, and said so.
    v = RuntimeDir::JudgeDir(S_IFDIR | 0777, 0, 0, 0, 0);
    EXPECT_TRUE(v.setMode && v.unsafe);
    EXPECT_FALSE(v.refuse);
    EXPECT_EQ(v.reason, "mode was 0777");
    // A service manager's 0755 runtime directory: set, not unsafe.
    v = RuntimeDir::JudgeDir(S_IFDIR | 0755, 1000, 1000, 1000, 1000);
    EXPECT_TRUE(v.setMode);
    EXPECT_FALSE(v.unsafe || v.refuse);
    // Another group would reach the socket: it becomes the daemon's.
    v = RuntimeDir::JudgeDir(S_IFDIR | 01770, 1000, 100, 1000, 1000);
    EXPECT_TRUE(v.setGroup);
    // Someone else's: taken over by root, refused by anyone else.
    v = RuntimeDir::JudgeDir(S_IFDIR | 01770, 1000, 0, 0, 0);
    EXPECT_TRUE(v.takeOwnership && v.unsafe);
    EXPECT_FALSE(v.refuse);
    v = RuntimeDir::JudgeDir(S_IFDIR | 01770, 1000, 1000, 1001, 1001);
    EXPECT_TRUE(v.refuse);
    // Not a directory at all.
    EXPECT_TRUE(RuntimeDir::JudgeDir(S_IFLNK | 0777, 0, 0, 0, 0).refuse);
    EXPECT_TRUE(RuntimeDir::JudgeDir(S_IFREG | 0644, 0, 0, 0, 0).refuse);
}

TEST(RuntimeDirTest, JudgesTheSocketFile) {
    EXPECT_FALSE(RuntimeDir::JudgeSocket(S_IFSOCK | 0660, 0, 0).refuse);
    EXPECT_TRUE(RuntimeDir::JudgeSocket(S_IFREG | 0660, 0, 0).refuse);
    EXPECT_TRUE(RuntimeDir::JudgeSocket(S_IFSOCK | 0660, 1000, 0).refuse);
}

TEST(RuntimeDirTest, PrepareCreatesFixesAndRefuses) {
    namespace fs = std::filesystem;
    fs::path base = fs::temp_directory_path() / ("rtdir-" + std::to_string(getpid()));
    fs::create_directories(base);
    std::string dir = (base / "lyrd").string();
    ASSERT_TRUE(RuntimeDir::Prepare(dir));
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01770u);
    EXPECT_EQ(st.st_gid, getegid());
    chmod(dir.c_str(), 0777);
    ASSERT_TRUE(RuntimeDir::Prepare(dir));
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01770u);

    std::string link = (base / "link").string();
    ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
    EXPECT_FALSE(RuntimeDir::Prepare(link));
    fs::remove_all(base);
}
