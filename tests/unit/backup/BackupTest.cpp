// Backup archives and restores over a private media directory: what goes
// in, what a restore refuses before touching anything, and a restore a
// power cut interrupted.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "backup/Backup.h"
#include "backup/ConfigCheck.h"
#include "backup/Restore.h"
#include "common.h"
#include "settings.h"
#include "support/TestUtil.h"

using testutil::makeDir;
using testutil::readFile;
using testutil::writeFile;

namespace {

class BackupTest : public ::testing::Test {
protected:
    void SetUp() override {
        media = dir.sub("media");
        makeDir(dir.sub("bin"));
        makeDir(media);
        for (const char* f : {"config", "playlists", "scripts", "sequences", "tmp"}) makeDir(media + "/" + f);
        ResetLyrDirsForTesting(dir.sub("bin"), media);
        writeFile(media + "/settings", "HostName = \"yard\"\nAPIToken = \"s3cret\"\n");
        writeFile(media + "/config/schedule.json",
                  "[{\"command\": \"Volume Set\", \"startTime\": \"07:00:00\"}]");
        writeFile(media + "/playlists/show.json", "{\"name\": \"show\"}");
        writeFile(media + "/scripts/hi.sh", "#!/bin/sh\n");
    }
    std::string archive(const Backup::Options& o) {
        std::string path = dir.sub("b.tar.gz");
        EXPECT_EQ("", Backup::WriteFile(media, o, path));
        return path;
    }
    // A tar.gz of (name, content); a content of "->x" makes a symbolic link to x.
    std::string craft(const std::vector<std::pair<std::string, std::string>>& entries, size_t cut = 0) {
        std::string path = dir.sub("crafted-" + std::to_string(crafted++) + ".tar.gz");
        struct archive* a = archive_write_new();
        archive_write_add_filter_gzip(a);
        archive_write_set_format_pax_restricted(a);
        archive_write_open_filename(a, path.c_str());
        for (const auto& e : entries) {
            struct archive_entry* en = archive_entry_new();
            archive_entry_set_pathname(en, e.first.c_str());
            if (e.second.rfind("->", 0) == 0) {
                archive_entry_set_filetype(en, AE_IFLNK);
                archive_entry_set_symlink(en, e.second.substr(2).c_str());
                archive_entry_set_size(en, 0);
            } else {
                archive_entry_set_filetype(en, AE_IFREG);
                archive_entry_set_size(en, la_int64_t(e.second.size()));
            }
            archive_entry_set_perm(en, 0644);
            archive_write_header(a, en);
            if (e.second.rfind("->", 0) != 0) archive_write_data(a, e.second.data(), e.second.size());
            archive_entry_free(en);
        }
        archive_write_close(a);
        archive_write_free(a);
        if (cut) {
            std::string data = readFile(path);
            writeFile(path, data.substr(0, data.size() - cut));
        }
        return path;
    }
    std::string manifest() { return "{\"format\": 1, \"program\": \"lyrd\", \"secrets\": false}"; }

    testutil::TempDir dir;
    std::string media;
    int crafted = 0;
};

TEST_F(BackupTest, ARoundTripReplacesTheConfigurationAndKeepsTheOldOne) {
    std::string path = archive(Backup::Options());
    // Changed since: a new playlist, another token, an edited schedule.
    writeFile(media + "/playlists/extra.json", "{}");
    writeFile(media + "/settings", "HostName = \"other\"\nAPIToken = \"newer\"\n");
    writeFile(media + "/config/schedule.json", "[]");

    Restore::Result r = Restore::Run(media, path);
    ASSERT_EQ("", r.error);
    EXPECT_EQ(4, r.files);
    EXPECT_FALSE(FileExists(media + "/playlists/extra.json"));
    EXPECT_EQ("{\"name\": \"show\"}", readFile(media + "/playlists/show.json"));
    EXPECT_NE(std::string::npos, readFile(media + "/config/schedule.json").find("Volume Set"));
    // The archive had no secrets: the board's current token stays.
    std::string settings = readFile(media + "/settings");
    EXPECT_NE(std::string::npos, settings.find("HostName = \"yard\""));
    EXPECT_NE(std::string::npos, settings.find("APIToken = \"newer\""));
    EXPECT_EQ(std::string::npos, settings.find("s3cret"));
    EXPECT_TRUE(FileExists(r.previous));
    EXPECT_EQ(0u, r.previous.find(media + "/backups/before-restore-"));
    for (const auto& n : testutil::listDir(media + "/tmp")) ADD_FAILURE() << "left in tmp: " << n;
    for (const auto& n : testutil::listDir(media + "/config")) EXPECT_NE(".restore-new", n);
}

TEST_F(BackupTest, AnythingWrongIsRefusedBeforeAnythingChanges) {
    std::string good = archive(Backup::Options());
    std::string before = readFile(media + "/settings") + readFile(media + "/playlists/show.json");
    struct Case {
        std::string path;
        int code;
        std::string reason;
    };
    std::string data = readFile(good);
    writeFile(dir.sub("cut.tar.gz"), data.substr(0, data.size() - 30));
    std::vector<Case> cases = {
        {dir.sub("cut.tar.gz"), 400, "The archive is cut short or damaged"},
        {craft({{"settings", "x = \"1\"\n"}}), 400,
         "Not a lyrd backup: it does not begin with lyrd-backup.json"},
        {craft({{"lyrd-backup.json", "{\"program\": \"other\"}"}}), 400, "Not a lyrd backup of a format"},
        {craft({{"lyrd-backup.json", manifest()}, {"config/../../etc/x", "y"}}), 400,
         "The archive holds config/../../etc/x, which is not part of a lyrd configuration"},
        {craft({{"lyrd-backup.json", manifest()}, {"playlists/.hidden", "y"}}), 400,
         "The archive holds playlists/.hidden"},
        {craft({{"lyrd-backup.json", manifest()}, {"scripts/run.sh", "->/etc/shadow"}}), 400,
         "The archive holds scripts/run.sh, which is not a plain file"},
        {craft({{"lyrd-backup.json", manifest()}, {"settings", "lyrMode = \"boss\"\n"}}), 422,
         "settings would not load: line 1: lyrMode \"boss\" is not a mode"},
        {craft({{"lyrd-backup.json", manifest()}, {"config/schedule.json", "[{\"day\": 99}]"}}), 422,
         "config/schedule.json would not load: /0/"},
        {craft({{"lyrd-backup.json", manifest()}, {"playlists/a.json", "{\"name\": "}}), 422,
         "playlists/a.json would not load: not valid JSON"},
    };
    for (const auto& c : cases) {
        Restore::Result r = Restore::Run(media, c.path);
        EXPECT_EQ(c.code, r.code) << c.reason << ": " << r.error;
        EXPECT_EQ(0u, r.error.find(c.reason)) << r.error;
    }
    EXPECT_EQ(before, readFile(media + "/settings") + readFile(media + "/playlists/show.json"));
    EXPECT_FALSE(DirectoryExists(media + "/backups"));
    for (const auto& n : testutil::listDir(media + "/tmp")) ADD_FAILURE() << "left in tmp: " << n;
}

// The cut came after config/ was exchanged and before playlists/ was: the
// next start finishes the plan once.
TEST_F(BackupTest, ARestoreCutShortByAPowerLossIsFinishedAtTheNextStart) {
    std::string stage = media + "/tmp/restore-abc123";
    makeDir(stage);
    makeDir(stage + "/config");
    makeDir(stage + "/playlists");
    makeDir(stage + "/scripts");
    // config: already exchanged (the live one carries the marker, the stage the old files).
    writeFile(media + "/config/.restore-new", "");
    writeFile(media + "/config/schedule.json", "[]");
    writeFile(stage + "/config/schedule.json", "old");
    // playlists and scripts: not yet.
    writeFile(stage + "/playlists/.restore-new", "");
    writeFile(stage + "/playlists/new.json", "{}");
    writeFile(stage + "/scripts/.restore-new", "");
    writeFile(stage + "/settings", "HostName = \"restored\"\n");
    writeFile(stage + "/.plan",
              "{\"settings\": true, \"exchange\": [\"config\", \"playlists\", \"scripts\"], \"add\": []}");
    makeDir(media + "/tmp/restore-never-planned");
    writeFile(media + "/tmp/restore-never-planned/settings", "x");

    EXPECT_TRUE(Restore::FinishInterrupted(media));
    EXPECT_EQ("[]", readFile(media + "/config/schedule.json"));
    EXPECT_TRUE(FileExists(media + "/playlists/new.json"));
    EXPECT_FALSE(FileExists(media + "/playlists/show.json"));
    EXPECT_FALSE(FileExists(media + "/scripts/hi.sh"));
    EXPECT_EQ("HostName = \"restored\"\n", readFile(media + "/settings"));
    for (const char* f : {"config", "playlists", "scripts"})
        EXPECT_FALSE(FileExists(media + "/" + f + "/.restore-new")) << f;
    EXPECT_TRUE(testutil::listDir(media + "/tmp").empty());
    EXPECT_FALSE(Restore::FinishInterrupted(media));
}

TEST_F(BackupTest, SecretsOnlyWhenAskedAndMediaFoldersOnRequest) {
    writeFile(media + "/sequences/s.lseq", "LSEQ");
    std::string plain = Backup::SettingsWithoutSecrets(
        "HostName = \"yard\"\nAPIToken = \"s3cret\"\n\"MQTTPassword\" = \"x\"\n");
    EXPECT_EQ("HostName = \"yard\"\n", plain);
    Backup::Options o;
    EXPECT_EQ((std::vector<std::string>{"config", "playlists", "scripts"}), Backup::Folders(o));
    o.sequences = o.media = true;
    EXPECT_EQ((std::vector<std::string>{"config", "playlists", "scripts", "sequences", "music", "videos"}),
              Backup::Folders(o));
    EXPECT_EQ("", ConfigCheck::Check("scripts/anything", "\x01\x02"));
    EXPECT_EQ("it must hold {\"volume\": a number}",
              ConfigCheck::Check("config/volume.json", "{\"volume\": \"x\"}"));
}

// A small archive that unpacks to far more than it weighs stops at the
// budget; so does one with too many entries, and a configuration file nested
// deeper than the JSON limit is refused with the reason.  Nothing is
// changed, and nothing stays in tmp/.
TEST_F(BackupTest, ARestoreStaysWithinItsBudgetAndLeavesNothingBehind) {
    std::string before = readFile(media + "/settings") + readFile(media + "/playlists/show.json");
    std::string zeros(40u << 20, '\0');
    std::string bomb = craft({{"lyrd-backup.json", manifest()}, {"sequences/a.lseq", zeros}});
    zeros.clear();
    zeros.shrink_to_fit();
    EXPECT_LT(testutil::readFile(bomb).size(), 200000u);
    Restore::Budget budget;
    budget.bytes = 8u << 20;
    budget.entries = 100;
    budget.why = "8 MB in this test";
    Restore::Result r = Restore::Run(media, bomb, budget);
    EXPECT_EQ(507, r.code) << r.error;
    EXPECT_EQ(0u, r.error.find("The archive unpacks to more than the board can take (8 MB in this test"))
        << r.error;

    std::vector<std::pair<std::string, std::string>> many{{"lyrd-backup.json", manifest()}};
    for (int i = 0; i < 150; i++) many.push_back({"scripts/s" + std::to_string(i) + ".sh", "x"});
    r = Restore::Run(media, craft(many), budget);
    EXPECT_EQ(413, r.code) << r.error;
    EXPECT_NE(std::string::npos, r.error.find("more than 100 entries")) << r.error;

    std::string deep = std::string(2000, '[') + std::string(2000, ']');
    r = Restore::Run(media, craft({{"lyrd-backup.json", manifest()}, {"config/schedule.json", deep}}));
    EXPECT_EQ(422, r.code) << r.error;
    EXPECT_EQ("config/schedule.json would not load: nested deeper than 64 levels", r.error);

    EXPECT_EQ(before, readFile(media + "/settings") + readFile(media + "/playlists/show.json"));
    EXPECT_FALSE(DirectoryExists(media + "/backups"));
    for (const auto& n : testutil::listDir(media + "/tmp")) ADD_FAILURE() << "left in tmp: " << n;

    // Within the budget the same kind of archive restores.
    budget.bytes = 64u << 20;
    r = Restore::Run(
        media, craft({{"lyrd-backup.json", manifest()}, {"sequences/a.lseq", std::string(1 << 20, 'q')}}),
        budget);
    EXPECT_EQ("", r.error);
    EXPECT_EQ(size_t(1 << 20), readFile(media + "/sequences/a.lseq").size());
    for (const auto& n : testutil::listDir(media + "/tmp")) ADD_FAILURE() << "left in tmp: " << n;
}

// The download's archive is made through a sink as it is taken; a reader
// that goes away ends it with a reason, and what a whole one holds restores.
TEST_F(BackupTest, TheArchiveStreamsThroughASinkAndRestores) {
    std::string noise(300000, '\0');
    uint32_t x = 12345;
    for (char& c : noise) c = char((x = x * 1103515245u + 12345u) >> 24);  // does not compress
    writeFile(media + "/sequences/s.lseq", noise);
    Backup::Options o;
    o.sequences = true;
    std::string bytes;
    size_t calls = 0;
    EXPECT_EQ("", Backup::Write(media, o, [&](const char* d, size_t n) {
                  calls++;
                  bytes.append(d, n);
                  return true;
              }));
    EXPECT_GT(calls, 1u);
    EXPECT_GE(Backup::SizeOf(media, o), 300000u);
    writeFile(dir.sub("streamed.tar.gz"), bytes);
    writeFile(media + "/sequences/s.lseq", "changed");
    Restore::Result r = Restore::Run(media, dir.sub("streamed.tar.gz"));
    EXPECT_EQ("", r.error);
    EXPECT_TRUE(noise == readFile(media + "/sequences/s.lseq"));

    size_t taken = 0;
    std::string why = Backup::Write(media, o, [&](const char*, size_t n) {
        taken += n;
        return taken < 1000;
    });
    EXPECT_NE("", why);
}

}  // namespace
