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
#include "support/TestUtil.h"

namespace {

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
    testutil::TempDir tmp;
    const std::string& dir = tmp.path();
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

TEST(CrashArchives, ReportsShareByLevelWithEverySecretMasked) {
    testutil::TempDir mediaDir;
    const std::string& media = mediaDir.path();
    std::string crashLog = media + "/crash.log";
    ASSERT_TRUE(PutFileContents(crashLog, "#0 frame token=abc123 in f()\n"));
    ASSERT_TRUE(PutFileContents(media + "/settings",
                                "HostName = \"porch\"\nAPIToken = \"T0ken-Of-The-Show\"\n"
                                "MQTTPassword = \"br0ker-Pass\"\n"));
    mkdir((media + "/config").c_str(), 0700);
    ASSERT_TRUE(PutFileContents(media + "/config/commandPresets.json",
                                "{\"args\": [\"http://admin:hunter2@10.0.0.9/relay?key=k9\"],"
                                " \"note\": \"T0ken-Of-The-Show\"}\n"));
    mkdir((media + "/tmp").c_str(), 0700);
    mkdir((media + "/logs").c_str(), 0700);
    ASSERT_TRUE(PutFileContents(media + "/logs/lyrd.log", "GET http://u:pw@x/ ok\n"));
    SetSetting("APIToken", "T0ken-Of-The-Show");
    SetSetting("MQTTPassword", "br0ker-Pass");

    auto stage = [&](int level) {
        testutil::TempDir tmp;
        const std::string& dir = tmp.path();
        auto parts = crash::StageReport(dir, media, crashLog, level);
        std::string all;
        for (const auto& p : parts) {
            all += "[" + p + "]";
            if (p != "config" && p != "tmp") all += GetFileContents(dir + "/" + p);
        }
        all += GetFileContents(dir + "/config/commandPresets.json");
        return all;
    };
    std::string one = stage(1);
    EXPECT_NE(one.find("[lyrd_crash.log]#0 frame token=****"), std::string::npos) << one;
    EXPECT_EQ(one.find("[settings]"), std::string::npos);
    std::string two = stage(2);
    EXPECT_NE(two.find("HostName = \"porch\""), std::string::npos) << two;
    EXPECT_NE(two.find("APIToken = \"****\""), std::string::npos) << two;
    EXPECT_EQ(two.find("[config]"), std::string::npos);
    std::string three = stage(3);
    EXPECT_NE(three.find("[config][tmp][logs/lyrd.log]GET http://u:****@x/ ok"), std::string::npos) << three;
    EXPECT_NE(three.find("admin:****@10.0.0.9/relay?key=****"), std::string::npos) << three;
    for (const char* secret : {"T0ken-Of-The-Show", "br0ker-Pass", "hunter2", "abc123", "k9\""})
        EXPECT_EQ(three.find(secret), std::string::npos) << secret;
    SetSetting("APIToken", "");
    SetSetting("MQTTPassword", "");
}

TEST(CrashArchives, ArchiverAndUploaderRunWithoutAShell) {
    EXPECT_EQ(
        crash::ZipArguments("/m/crashes/a.zip", {"lyrd_crash.log", "settings"}),
        (std::vector<std::string>{"zip", "-q", "-r", "/m/crashes/a.zip", "lyrd_crash.log", "settings"}));
    // A server setting with shell or option syntax stays one argument of --url.
    auto up = crash::UploadArguments("/m/a.zip", "--output /etc/x; rm -rf ~");
    ASSERT_EQ(up.size(), 8u);
    EXPECT_EQ(up[6], "--url");
    EXPECT_EQ(up[7], "--output /etc/x; rm -rf ~/crashUpload/index.php");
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
