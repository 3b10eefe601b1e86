#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CrashHandler.h"
#include "common.h"
#include "platform/Logging.h"
#include "settings.h"

namespace {

std::string makeTempDir() {
    char tmpl[] = "/tmp/lyrd-crash-test-XXXXXX";
    return mkdtemp(tmpl);
}

struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() {
        SetLogSink([this](int, const std::string&, const std::string& m) { lines.push_back(m); });
    }
    ~LogCapture() { SetLogSink(nullptr); }
    bool has(const std::string& text) const {
        for (auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

}  // namespace

// Names carry the version: after an upgrade from 1.9 to 1.10 the newest
// archive sorts first by name, so age decides what goes.
TEST(CrashArchives, RotationKeepsTheNewestByAgeAcrossAnUpgrade) {
    std::string dir = makeTempDir();
    auto make = [&](const std::string& name, time_t when) {
        ASSERT_TRUE(Touch(dir + "/" + name));
        struct timespec t[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, (dir + "/" + name).c_str(), t, 0));
    };
    for (int i = 0; i < 11; i++) {
        char name[64];
        snprintf(name, sizeof(name), "lyr-BBB-1.9-2024-01-%02d_00-00-00.zip", i + 1);
        make(name, 1704067200 + i * 86400);
    }
    make("lyr-BBB-1.10-2024-02-01_00-00-00.zip", 1706745600);
    crash::RotateArchives(dir, 10);
    EXPECT_TRUE(FileExists(dir + "/lyr-BBB-1.10-2024-02-01_00-00-00.zip"));
    EXPECT_FALSE(FileExists(dir + "/lyr-BBB-1.9-2024-01-01_00-00-00.zip"));
    EXPECT_FALSE(FileExists(dir + "/lyr-BBB-1.9-2024-01-02_00-00-00.zip"));
    EXPECT_TRUE(FileExists(dir + "/lyr-BBB-1.9-2024-01-03_00-00-00.zip"));
    EXPECT_TRUE(FileExists(dir + "/lyr-BBB-1.9-2024-01-11_00-00-00.zip"));
    crash::RotateArchives(dir + "/missing", 10);  // a missing folder is no error
}

TEST(CrashArchives, ZipCommandByShareLevel) {
    EXPECT_EQ(crash::ZipCommand("crashes/a.zip", 1), "zip -r crashes/a.zip /tmp/lyrd_crash.log");
    EXPECT_EQ(crash::ZipCommand("crashes/a.zip", 2), "zip -r crashes/a.zip /tmp/lyrd_crash.log settings");
    EXPECT_EQ(crash::ZipCommand("crashes/a.zip", 3),
              "zip -r crashes/a.zip /tmp/lyrd_crash.log settings config tmp logs/lyrd.log");
    EXPECT_EQ(crash::ZipCommand("crashes/a.zip", 7), crash::ZipCommand("crashes/a.zip", 3));
}

TEST(UsageStatistics, PublishesAtMostOncePerTenDays) {
    crash::ResetStatsClockForTesting();
    SetSetting("statsPublish", "");
    VB_GENERAL.level = LOG_DEBUG;
    LogCapture log;
    PublishStatsBackground("Startup");
    EXPECT_TRUE(log.has("Not Publishing statistics as mode is ''"));
    EXPECT_FALSE(log.has("not been 10 days yet"));
    PublishStatsBackground("normal");
    EXPECT_TRUE(log.has("PublishStats called, but not been 10 days yet."));
    VB_GENERAL.level = LOG_INFO;
}
