// Hashes worked out once per version of a file and kept between runs; the
// board's file list and its generation; the CPU temperature reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common.h"
#include "platform/BoardHealth.h"
#include "showsync/BoardFiles.h"
#include "showsync/FileHashCache.h"
#include "support/TestUtil.h"

using testutil::TempDir;

TEST(FileHashCache, EachVersionOfAFileIsHashedOnceAndRemembered) {
    TempDir dir;
    std::string path = dir.sub("a.lseq"), state = dir.sub("hashes.json");
    testutil::writeFile(path, "abc");
    FileHashCache cache(state);
    // The standard test vector: the digest really is SHA-256.
    EXPECT_EQ(cache.Hash(path), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(cache.Hash(path), cache.Hash(path));
    EXPECT_EQ(cache.Computed(), 1u);

    // Replaced by a file of the same size (another inode), then edited in place.
    testutil::writeFile(dir.sub("b"), "abd");
    ASSERT_EQ(rename(dir.sub("b").c_str(), path.c_str()), 0);
    EXPECT_NE(cache.Hash(path), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(cache.Computed(), 2u);
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    cache.Hash(path);
    EXPECT_EQ(cache.Computed(), 3u);

    ASSERT_TRUE(cache.Save());
    FileHashCache again(state);
    again.Load();
    std::string error;
    EXPECT_EQ(again.Hash(path), cache.Hash(path));
    EXPECT_EQ(again.Computed(), 0u) << "known from the kept table";
    EXPECT_EQ(again.Hash(dir.sub("nosuch"), &error), "");
    EXPECT_FALSE(error.empty());

    testutil::writeFile(state, "{not json");
    FileHashCache broken(state);
    broken.Load();  // starts empty, hashes again
    EXPECT_EQ(broken.Hash(path), cache.Hash(path));
    EXPECT_EQ(broken.Computed(), 1u);
}

TEST(BoardFiles, ListsTheShowFoldersAndTellsWhenAnythingChanged) {
    TempDir media;
    for (const char* f : {"sequences", "music", "config"}) testutil::makeDir(media.sub(f));
    testutil::writeFile(media.sub("sequences/show.lseq"), "abc");
    testutil::writeFile(media.sub("sequences/.partial-1234"), "half");
    testutil::makeDir(media.sub("sequences/sub"));
    testutil::writeFile(media.sub("config/schedule.json"), "[]");
    FileHashCache cache;
    Json::Value list = BoardFiles::List(media.path(), cache);
    const Json::Value& seq = list["folders"]["sequences"];
    ASSERT_EQ(seq.size(), 1u) << SaveJsonToString(list);
    EXPECT_EQ(seq[0]["name"].asString(), "show.lseq");
    EXPECT_EQ(seq[0]["size"].asUInt64(), 3u);
    EXPECT_EQ(seq[0]["sha256"].asString().substr(0, 8), "ba7816bf");
    EXPECT_TRUE(list["folders"]["music"].empty());
    EXPECT_FALSE(list["folders"].isMember("config"));

    std::string g = BoardFiles::Generation(media.path());
    EXPECT_EQ(g, list["generation"].asString());
    EXPECT_EQ(BoardFiles::Generation(media.path()), g);
    testutil::writeFile(media.sub("music/song.mp3"), "x");
    std::string g2 = BoardFiles::Generation(media.path());
    EXPECT_NE(g2, g);
    testutil::writeFile(media.sub("sequences/.partial-1234"), "more of it");
    EXPECT_EQ(BoardFiles::Generation(media.path()), g2) << "unfinished copies are not files of the show";
}

TEST(BoardHealth, TheCpuZoneOfTheThermalFolder) {
    TempDir sys;
    double c = 0;
    EXPECT_FALSE(BoardHealth::CpuTemperature(c, sys.path())) << "no sensor: a virtual machine";
    for (const char* z : {"thermal_zone0", "thermal_zone1", "thermal_zone10"}) testutil::makeDir(sys.sub(z));
    testutil::writeFile(sys.sub("thermal_zone0/type"), "acpitz\n");
    testutil::writeFile(sys.sub("thermal_zone0/temp"), "27800\n");
    testutil::writeFile(sys.sub("thermal_zone10/type"), "battery\n");
    testutil::writeFile(sys.sub("thermal_zone10/temp"), "30000\n");
    testutil::writeFile(sys.sub("thermal_zone1/type"), "cpu-thermal\n");
    testutil::writeFile(sys.sub("thermal_zone1/temp"), "51234\n");
    ASSERT_TRUE(BoardHealth::CpuTemperature(c, sys.path()));
    EXPECT_DOUBLE_EQ(c, 51.234);
    testutil::writeFile(sys.sub("thermal_zone1/type"), "gpu\n");
    ASSERT_TRUE(BoardHealth::CpuTemperature(c, sys.path()));
    EXPECT_DOUBLE_EQ(c, 27.8) << "no CPU zone: the first one";
    testutil::writeFile(sys.sub("thermal_zone0/temp"), "n/a\n");
    EXPECT_FALSE(BoardHealth::CpuTemperature(c, sys.path()));
    uint64_t free = 0;
    EXPECT_TRUE(BoardHealth::FreeBytes(sys.path(), free));
    EXPECT_GT(free, 0u);
}
