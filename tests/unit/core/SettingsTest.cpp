#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/Warnings.h"
#include "settings.h"
#include "support/TestUtil.h"

using testutil::LogCapture;
using testutil::makeDir;
using testutil::readFile;
using testutil::writeFile;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        bin = dir.sub("install");
        media = dir.sub("media");
        makeDir(bin);
        makeDir(bin + "/www");
        makeDir(bin + "/scripts");
        makeDir(media);
        savedValues = settings.values;
        savedMode = settings.lyrMode;
        settings.values = Json::Value(Json::objectValue);
        ResetLyrDirsForTesting(bin, media);
    }
    void TearDown() override {
        settings.values = savedValues;
        settings.lyrMode = savedMode;
        ResetLyrDirsForTesting(bin, media);
    }

    std::string settingsPath() const { return media + "/settings"; }
    void writeSettings(const std::string& content, mode_t mode = 0644) {
        writeFile(settingsPath(), content);
        chmod(settingsPath().c_str(), mode);
    }
    void writeUUIDScript(const std::string& body) {
        std::string path = bin + "/scripts/get_uuid";
        writeFile(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
    }
    std::string value(const char* name) { return settings.values[name].asString(); }

    testutil::TempDir dir;
    std::string bin, media;
    Json::Value savedValues;
    lyrMode savedMode;
};

TEST_F(SettingsTest, LinesAreSplitAtTheFirstRunOfEqualsAndTrimmedOfSpacesAndQuotes) {
    writeSettings(
        "plain=value\n"
        "spaced = a=b\n"
        "doubled ==b\n"
        "empty = \"\"\n"
        "\"quoted\" = \"value\"\n"
        "inner = say \"hi\" there\n"
        "crlf = \"x\"\r\n"
        "\n"
        "x\n"
        "   \n"
        "=orphan\n"
        "novalue\n"
        "nothing =\n"
        "repeat = 1\n"
        "repeat = 2\n"
        "last =");
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, LoadSettings(""));
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ("value", value("plain"));
    EXPECT_EQ("a", value("spaced"));
    EXPECT_EQ("b", value("doubled"));
    EXPECT_TRUE(settings.values.isMember("empty"));
    EXPECT_EQ("", value("empty"));
    EXPECT_TRUE(settings.values.isMember("quoted"));
    EXPECT_EQ("value", value("quoted"));
    EXPECT_EQ("say \"hi\" there", value("inner"));
    EXPECT_EQ("x", value("crlf"));
    EXPECT_EQ("", value("nothing"));
    EXPECT_EQ("2", value("repeat"));

    // A name with no value part is reported and ignored; a nameless line is ignored silently.
    EXPECT_NE(std::string::npos, err.find("Error tokenizing value for novalue setting\n"));
    EXPECT_NE(std::string::npos, err.find("Error tokenizing value for x setting\n"));
    EXPECT_NE(std::string::npos, err.find("Error tokenizing value for last setting\n"));
    EXPECT_FALSE(settings.values.isMember("novalue"));
    EXPECT_FALSE(settings.values.isMember("last"));
    EXPECT_FALSE(settings.values.isMember(""));
    EXPECT_FALSE(settings.values.isMember("orphan"));
}

// Binary data over the settings file (a copy from the wrong place, a
// broken card) is no settings file: once it was taken line by line and its
// few lucky pairs replaced the last good copy.  Now the last good version is
// used, the warning stays, and the copy keeps every setting.
TEST_F(SettingsTest, BinaryJsonOrCutFilesLeaveTheLastGoodVersionInUse) {
    std::string good = "HostName = \"yard\"\nHostDescription = \"front\"\nvolume = \"80\"\n";
    std::string binary = "HostName = \"one\"\n";
    for (int i = 0; i < 600; i++) binary += static_cast<char>((i * 37 + 11) % 256);
    binary += std::string("\nnul = before", 13) + std::string(1, '\0') + "after\n";
    struct Case {
        std::string text, reason;
    } cases[] = {
        {binary, "the file holds binary data, not settings"},
        {"{\"HostName\": \"yard\", \"volume\": \"80\"}\n", "the file holds a JSON document, not settings"},
        {"HostName = \"yard\"\nHostDescription = \"fr",
         "the file ends inside a value (a write that was cut short)"},
        {"HostName = \"yard\"\n",
         "the file lost 2 setting(s) of its last good version: HostDescription, volume"},
        {"", "the file is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        WarningHolder::ClearWarnings();
        writeSettings(good);
        settings.values = Json::Value(Json::objectValue);
        ASSERT_EQ(0, LoadSettings(""));
        settings.values = Json::Value(Json::objectValue);
        writeSettings(c.text);
        testing::internal::CaptureStderr();
        ASSERT_EQ(0, LoadSettings(""));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ("yard", value("HostName"));
        EXPECT_EQ("front", value("HostDescription"));
        EXPECT_EQ(good, readFile(media + "/config/.lastgood/settings"));
        ASSERT_EQ(1u, WarningHolder::GetWarnings().size());
        EXPECT_EQ("settings can not be used (" + c.reason + "); the last good version is in use",
                  WarningHolder::GetWarnings().front());
        // A second start still warns, and still has its settings.
        settings.values = Json::Value(Json::objectValue);
        ASSERT_EQ(0, LoadSettings(""));
        EXPECT_EQ("yard", value("HostName"));
        EXPECT_EQ(1u, WarningHolder::GetWarnings().size());
    }
    // A save from the page builds on the last good version, not on the garbage.
    ASSERT_TRUE(WriteSettingsFile({{"HostDescription", "back"}}));
    EXPECT_EQ("HostName = \"yard\"\nHostDescription = \"back\"\nvolume = \"80\"\n", readFile(settingsPath()));
    settings.values = Json::Value(Json::objectValue);
    ASSERT_EQ(0, LoadSettings(""));
    EXPECT_TRUE(WarningHolder::GetWarnings().empty());
    EXPECT_EQ("back", value("HostDescription"));
    WarningHolder::ClearWarnings();
}

TEST(SettingsText, JudgedLineByLine) {
    EXPECT_EQ("", CheckSettingsText("", ""));
    EXPECT_EQ("", CheckSettingsText("\n\n", ""));
    EXPECT_EQ("", CheckSettingsText("a = \"1\"\nb = 2\r\nc = \"\"\n", "a = \"0\"\n"));
    // Text in other scripts is text; a tab or CR is too.
    EXPECT_EQ("", CheckSettingsText("HostDescription = \"Gärten \xe2\x80\x94 Nord\"\t\r\n", ""));
    EXPECT_EQ("the file holds binary data, not settings", CheckSettingsText("a = \"1\"\n\x01", ""));
    EXPECT_EQ("the file holds binary data, not settings",
              CheckSettingsText(std::string("a = \"1\0\"\n", 9), ""));
    EXPECT_EQ("the file holds a JSON document, not settings", CheckSettingsText("  [1, 2]", ""));
    EXPECT_EQ("the file ends inside a value (a write that was cut short)", CheckSettingsText("a = \"", ""));
    EXPECT_EQ("", CheckSettingsText("a = \"x\"", ""));  // no newline at the end, but whole
    EXPECT_EQ("most of its lines are not settings (name = \"value\")",
              CheckSettingsText("x\ny\na = 1\n", ""));
    EXPECT_EQ("", CheckSettingsText("x\na = 1\n", ""));
    EXPECT_EQ("the file lost 1 setting(s) of its last good version: b",
              CheckSettingsText("a = 1\n", "a = 1\nb = 2\nb = 3\n"));
    EXPECT_EQ("the file lost 4 setting(s) of its last good version: b, c, d, ...",
              CheckSettingsText("a = 1\n", "a=1\nb=1\nc=1\nd=1\ne=1\n"));
    EXPECT_EQ("the file is empty", CheckSettingsText("\n \n", "a = 1\n"));
    // Only a cut loses settings: a line taken out by hand, or a file written
    // afresh with other settings, is what its writer meant.
    EXPECT_EQ("", CheckSettingsText("a = 1\nc = 1\n", "a=1\nb=1\nc=1\n"));
    EXPECT_EQ("", CheckSettingsText("a = 1\nz = 2\n", "a=1\nb=1\n"));
    EXPECT_EQ("", CheckSettingsText("b = 1\n", "a=1\nb=1\n"));
}

// A fresh board has no settings file, or the empty one older packages made:
// the defaults, with nothing to warn about.
TEST_F(SettingsTest, MissingOrEmptyFileIsTheDefaultsSilently) {
    WarningHolder::ClearWarnings();
    settings.values["fromDefaults"] = "kept";
    LogCapture log;
    EXPECT_EQ(0, LoadSettings(""));
    EXPECT_FALSE(log.containsAt(LOG_WARN, "does not exist"));
    EXPECT_TRUE(log.containsAt(LOG_WARN, "Couldn't find UUID"));
    EXPECT_EQ("kept", value("fromDefaults"));
    EXPECT_EQ("Unknown", value("SystemUUID"));
    EXPECT_EQ(PLAYER_MODE, getLyrmode());
    writeSettings("");
    EXPECT_EQ(0, LoadSettings(""));
    EXPECT_EQ("kept", value("fromDefaults"));
    EXPECT_TRUE(WarningHolder::GetWarnings().empty());
}

TEST_F(SettingsTest, HooksSeeChangesAndMayRefuseThem) {
    std::vector<std::string> seen;
    int a = AddSettingHook("HookedA", [&](const std::string& n, const std::string& v) {
        seen.push_back(n + "=" + v);
        return std::string();
    });
    int prefix = AddSettingHook("Hooked*", [&](const std::string& n, const std::string& v) {
        seen.push_back("*" + n + "=" + v);
        return v == "bad" ? std::string("no") : std::string();
    });
    EXPECT_EQ(1, SetSetting("HookedA", "1"));
    EXPECT_EQ(1, SetSetting("HookedB", "2"));
    EXPECT_EQ(1, SetSetting("Other", "3"));
    EXPECT_EQ((std::vector<std::string>{"HookedA=1", "*HookedA=1", "*HookedB=2"}), seen);
    // Refused: the value goes back, and the hook that took it hears so.
    seen.clear();
    EXPECT_EQ(0, SetSetting("HookedA", "bad"));
    EXPECT_EQ("1", value("HookedA"));
    EXPECT_EQ((std::vector<std::string>{"HookedA=bad", "*HookedA=bad", "HookedA=1"}), seen);
    // From the file too.
    seen.clear();
    writeSettings("HookedA = \"4\"\n");
    EXPECT_EQ(0, LoadSettings(""));
    EXPECT_EQ((std::vector<std::string>{"HookedA=4", "*HookedA=4"}), seen);
    RemoveSettingHook(a);
    RemoveSettingHook(prefix);
    seen.clear();
    SetSetting("HookedA", "5");
    EXPECT_TRUE(seen.empty());
}

TEST_F(SettingsTest, RestartNeededListsEachNameOnce) {
    MarkRestartNeeded("HostName");
    MarkRestartNeeded("MQTTHost");
    MarkRestartNeeded("HostName");
    std::vector<std::string> r = RestartNeededSettings();
    EXPECT_EQ(1, std::count(r.begin(), r.end(), "HostName"));
    EXPECT_EQ(1, std::count(r.begin(), r.end(), "MQTTHost"));
}

// A restart setting saved away from the value in effect waits for a
// restart; saved back to it, it waits no more (the page must not offer a
// restart that changes nothing).  Other waiting settings are left alone.
TEST_F(SettingsTest, RestartSettingSavedBackToItsValueNoLongerWaits) {
    SetSetting("HostName", "yard");
    SetSetting("MQTTPort", "1883");
    auto waiting = [](const std::string& name) {
        std::vector<std::string> r = RestartNeededSettings();
        return std::count(r.begin(), r.end(), name);
    };
    EXPECT_TRUE(NoteSavedRestartSetting("HostName", "porch"));
    EXPECT_TRUE(NoteSavedRestartSetting("MQTTPort", "1884"));
    EXPECT_TRUE(NoteSavedRestartSetting("HostName", "garage"));  // still away from "yard"
    EXPECT_EQ(1, waiting("HostName"));
    EXPECT_EQ("yard", value("HostName"));  // the value in effect is not touched

    EXPECT_FALSE(NoteSavedRestartSetting("HostName", "yard"));
    EXPECT_EQ(0, waiting("HostName"));
    EXPECT_EQ(1, waiting("MQTTPort"));
    EXPECT_FALSE(NoteSavedRestartSetting("MQTTPort", "1883"));
    EXPECT_EQ(0, waiting("MQTTPort"));
    // Saving the value in effect when nothing waited changes nothing.
    EXPECT_FALSE(NoteSavedRestartSetting("HostName", "yard"));
    EXPECT_EQ(0, waiting("HostName"));
}

TEST_F(SettingsTest, UUIDComesFromTheFirstLineOfTheScript) {
    writeUUIDScript("echo 1234-abcd\necho second\n");
    settings.Init();
    EXPECT_EQ("1234-abcd", value("SystemUUID"));

    settings.values.removeMember("SystemUUID");
    writeUUIDScript("exit 0\n");
    settings.Init();
    EXPECT_EQ("Unknown", value("SystemUUID"));

    // 499 characters at most are taken from a very long line.
    settings.values.removeMember("SystemUUID");
    writeUUIDScript("printf '%0700d\\n' 0\n");
    settings.Init();
    EXPECT_EQ(499u, value("SystemUUID").size());
}

// The description file gives "SystemUUID" an empty default, so the value is
// present before the script runs: a silent or missing script must still end
// with "Unknown" and the warning, not the empty default.
TEST_F(SettingsTest, EmptyDefaultUUIDBecomesUnknownWhenTheScriptIsSilent) {
    for (const char* body : {"exit 0\n", "echo\n"}) {
        settings.values["SystemUUID"] = "";
        writeUUIDScript(body);
        LogCapture log;
        settings.Init();
        EXPECT_EQ("Unknown", value("SystemUUID")) << body;
        EXPECT_TRUE(log.containsAt(LOG_WARN, "Couldn't find UUID")) << body;
    }
    settings.values["SystemUUID"] = "";
    writeUUIDScript("echo abc\n");
    settings.Init();
    EXPECT_EQ("abc", value("SystemUUID"));
}

TEST_F(SettingsTest, PlayerAndRemoteModesLeaveTheFileAlone) {
    const std::string content = "lyrMode = \"remote\"\n\nother = \"1\"\n";
    writeSettings(content);
    EXPECT_EQ(0, LoadSettings(""));
    EXPECT_EQ(REMOTE_MODE, getLyrmode());
    EXPECT_EQ(content, readFile(settingsPath()));

    writeSettings("lyrMode = \"player\"\n");
    EXPECT_EQ(0, LoadSettings(""));
    EXPECT_EQ(PLAYER_MODE, getLyrmode());
}

TEST_F(SettingsTest, BridgeModeLoadsAsPlayerAndIsRewrittenInPlace) {
    writeSettings(
        "first = \"1\"\n"
        "\n"
        "lyrMode = \"bridge\"\n"
        "\n"
        "\n"
        "last = \"2\"\n",
        0640);
    EXPECT_EQ(0, LoadSettings(""));
    EXPECT_EQ(PLAYER_MODE, getLyrmode());
    EXPECT_EQ("bridge", value("lyrMode"));  // until the next load
    EXPECT_EQ(
        "first = \"1\"\n"
        "lyrMode = \"player\"\n"
        "last = \"2\"\n",
        readFile(settingsPath()));

    struct stat st;
    ASSERT_EQ(0, stat(settingsPath().c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    // Nothing but the settings file (and its last good copy) is left behind.
    EXPECT_EQ((std::vector<std::string>{"config", "settings"}), testutil::listDir(media));
    EXPECT_EQ(std::vector<std::string>{".lastgood"}, testutil::listDir(media + "/config"));

    // The rewritten file loads cleanly and is not touched again.
    std::string rewritten = readFile(settingsPath());
    EXPECT_EQ(0, LoadSettings(""));
    EXPECT_EQ("player", value("lyrMode"));
    EXPECT_EQ(rewritten, readFile(settingsPath()));
}

TEST_F(SettingsTest, MasterModeReplacesAnExistingLockstepLine) {
    writeSettings(
        "LockstepEnabled = \"0\"\n"
        "\n"
        "HostName = \"show\"\n"
        "lyrMode = \"master\"\n"
        "LockstepRemotes = \"10.0.0.2\"\n",
        0600);
    EXPECT_EQ(0, LoadSettings(""));
    EXPECT_EQ(PLAYER_MODE, getLyrmode());
    EXPECT_EQ("player", value("lyrMode"));
    EXPECT_EQ("1", value("LockstepEnabled"));
    EXPECT_EQ(
        "LockstepEnabled = \"1\"\n"
        "HostName = \"show\"\n"
        "lyrMode = \"player\"\n"
        "LockstepRemotes = \"10.0.0.2\"\n",
        readFile(settingsPath()));
    struct stat st;
    ASSERT_EQ(0, stat(settingsPath().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(SettingsTest, MasterModeAppendsTheLockstepLineWhenThereIsNone) {
    // A line without the " = " spacing is not recognised as the mode line;
    // the upgraded line is appended and wins on the next load.
    writeSettings(
        "a = \"1\"\n"
        "lyrMode = \"master\"\n"
        "\n"
        "b=\"2\"\n");
    EXPECT_EQ(0, LoadSettings(""));
    EXPECT_EQ(
        "a = \"1\"\n"
        "lyrMode = \"player\"\n"
        "b=\"2\"\n"
        "LockstepEnabled = \"1\"\n",
        readFile(settingsPath()));

    writeSettings("lyrMode=\"master\"\n");
    EXPECT_EQ(0, LoadSettings(""));
    EXPECT_EQ("lyrMode=\"master\"\nLockstepEnabled = \"1\"\nlyrMode = \"player\"\n",
              readFile(settingsPath()));
    EXPECT_EQ(0, LoadSettings(""));
    EXPECT_EQ("player", value("lyrMode"));
    EXPECT_EQ("1", value("LockstepEnabled"));
}

TEST_F(SettingsTest, UpgradeKeepsASymlinkedSettingsFileALink) {
    makeDir(dir.sub("real"));
    std::string target = dir.sub("real/settings.txt");
    writeFile(target, "lyrMode = \"bridge\"\n");
    ASSERT_EQ(0, symlink(target.c_str(), settingsPath().c_str()));
    EXPECT_EQ(0, LoadSettings(""));
    struct stat st;
    ASSERT_EQ(0, lstat(settingsPath().c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ("lyrMode = \"player\"\n", readFile(target));
}

// A mode that does not exist used to end the process: under a service
// manager a restart loop, and a dark board.  Now the mode stays, the value
// is not taken and a warning says why.
TEST_F(SettingsTest, UnknownOrEmptyModeIsRefusedWithAWarningAndTheDaemonGoesOn) {
    WarningHolder::ClearWarnings();
    SetSetting("lyrMode", "remote");
    testing::internal::CaptureStderr();
    SetSetting("lyrMode", "bogus");
    EXPECT_EQ(REMOTE_MODE, getLyrmode());
    EXPECT_EQ("remote", value("lyrMode"));
    writeSettings("lyrMode = \"\"\nkept = \"yes\"\n");
    EXPECT_EQ(0, LoadSettings(""));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Error parsing mode"));
    EXPECT_EQ(PLAYER_MODE, getLyrmode());
    EXPECT_EQ("yes", value("kept"));
    bool warned = false;
    for (const auto& w : WarningHolder::GetWarnings())
        warned |= w == "The setting lyrMode \"\" is not a mode (player or remote); running as player";
    EXPECT_TRUE(warned);
    WarningHolder::ClearWarnings();
}

// A settings file cut to nothing by a power loss while an outside editor
// wrote it: the last good version is read, and the file is named.
TEST_F(SettingsTest, AnEmptySettingsFileFallsBackToTheLastGoodOne) {
    WarningHolder::ClearWarnings();
    writeSettings("HostName = \"yard\"\n");
    ASSERT_EQ(0, LoadSettings(""));
    settings.values = Json::Value(Json::objectValue);
    writeSettings("");
    ASSERT_EQ(0, LoadSettings(""));
    EXPECT_EQ("yard", value("HostName"));
    ASSERT_EQ(1u, WarningHolder::GetWarnings().size());
    EXPECT_EQ("settings can not be used (the file is empty); the last good version is in use",
              WarningHolder::GetWarnings().front());
    WarningHolder::ClearWarnings();
}

// Two saves at once (two HTTP workers) each read the file and write it back
// whole; without a lock one of them is lost.
TEST_F(SettingsTest, SavesFromSeveralThreadsAtOnceAllReachTheFile) {
    writeSettings("");
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; t++)
        workers.emplace_back([t] {
            for (int i = 0; i < 25; i++)
                WriteSettingsFile({{"k" + std::to_string(t) + "_" + std::to_string(i), "v"}});
        });
    for (auto& w : workers) w.join();
    std::string text = readFile(settingsPath());
    for (int t = 0; t < 4; t++)
        for (int i = 0; i < 25; i++)
            EXPECT_NE(std::string::npos,
                      text.find("k" + std::to_string(t) + "_" + std::to_string(i) + " = "));
    for (const auto& name : testutil::listDir(media))
        EXPECT_EQ(std::string::npos, name.find(".tmp.")) << name;
}

TEST_F(SettingsTest, IntegerGetterFollowsStrtol) {
    SetSetting("digits", "12abc");
    SetSetting("letters", "abc");
    SetSetting("signed", "  -5");
    SetSetting("number", 42);
    EXPECT_EQ(12, getSettingInt("digits"));
    EXPECT_EQ(0, getSettingInt("letters", 9));
    EXPECT_EQ(-5, getSettingInt("signed"));
    EXPECT_EQ(42, getSettingInt("number"));
    EXPECT_EQ("42", getSetting("number"));
    EXPECT_EQ(7, getSettingInt("unset", 7));
    EXPECT_EQ("fallback", getSetting("unset", "fallback"));
    // Neither getter creates what it looked for.
    EXPECT_FALSE(settings.values.isMember("unset"));
}

TEST_F(SettingsTest, EmptyNameGivesTheDefaultAndAnError) {
    LogCapture log;
    EXPECT_EQ("def", getSetting("", "def"));
    EXPECT_EQ("def", getSetting(nullptr, "def"));
    EXPECT_EQ(3, getSettingInt("", 3));
    EXPECT_TRUE(log.containsAt(LOG_ERR, "getSetting() called with NULL or empty value\n"));
    EXPECT_TRUE(log.containsAt(LOG_ERR, "getSettingInt() called with NULL or empty value\n"));
}

TEST_F(SettingsTest, LogLevelSettingsReachTheLoggers) {
    testutil::LogLevels restore;
    LyrLogger::INSTANCE.SetAllLevels(LOG_INFO);
    SetSetting("LogLevel_Playlist", "");
    EXPECT_EQ(LOG_WARN, VB_PLAYLIST.level.load());
    SetSetting("LogLevel_Schedule", "debug");
    EXPECT_EQ(LOG_DEBUG, VB_SCHEDULE.level.load());
    EXPECT_EQ("debug", value("LogLevel_Schedule"));

    // From the settings file too; an unknown level changes nothing.
    writeSettings("LogLevel_MQTT = \"excess\"\nLogLevel_HTTP = \"loud\"\n");
    EXPECT_EQ(0, LoadSettings(""));
    EXPECT_EQ(LOG_EXCESS, VB_MQTT.level.load());
    EXPECT_EQ(LOG_INFO, VB_HTTP.level.load());
}

TEST_F(SettingsTest, ModeTexts) {
    settings.lyrMode = REMOTE_MODE;
    EXPECT_EQ("remote", getLyrmodeStr());
    EXPECT_EQ("remote", getLyrmodeStr(static_cast<lyrMode>(0)));
    EXPECT_EQ("master", getLyrmodeStr(MASTER_MODE));
    EXPECT_EQ("bridge", getLyrmodeStr(BRIDGE_MODE));
    EXPECT_EQ("unknown", getLyrmodeStr(static_cast<lyrMode>(3)));
    char* text = modeToString(PLAYER_MODE);
    EXPECT_STREQ("player", text);
    free(text);
    for (const char* m : {"player", "remote", "bridge", "master"}) EXPECT_TRUE(IsKnownModeString(m)) << m;
    EXPECT_FALSE(IsKnownModeString(""));
    EXPECT_FALSE(IsKnownModeString("Player"));
}

TEST_F(SettingsTest, TrimWhitespace) {
    auto trim = [](const char* s, int q) {
        char* t = trimwhitespace(s, q);
        std::string r(t);
        free(t);
        return r;
    };
    EXPECT_EQ("", trim(" \t\r\n ", 0));
    EXPECT_EQ("", trim("", 1));
    EXPECT_EQ("\"a b\"", trim("  \"a b\"\n", 0));
    EXPECT_EQ("a b", trim("  \"a b\"\n", 1));
    EXPECT_EQ("a\"b", trim("\"a\"b\"", 1));
    EXPECT_EQ("", trim("\"\"", 1));
}

TEST_F(SettingsTest, MediaDirectoryComesFromTheRootPointerAndIsWrittenBack) {
    std::string pointer = bin + "/www/media_root.txt";
    writeFile(pointer, "  /srv/show \n");
    ResetLyrDirsForTesting(bin, "");
    EXPECT_EQ("/srv/show/settings", getLyrMediaDir("/settings"));
    EXPECT_EQ("/srv/show", getLyrMediaDir());
    EXPECT_EQ("/srv/show", readFile(pointer));

    writeFile(pointer, " \n");
    ResetLyrDirsForTesting(bin, "");
    EXPECT_EQ("/home/lyr/media", getLyrMediaDir());
    EXPECT_EQ("/home/lyr/media", readFile(pointer));

    unlink(pointer.c_str());
    ResetLyrDirsForTesting(bin, "");
    EXPECT_EQ("/home/lyr/media/x", getLyrMediaDir("/x"));
    EXPECT_EQ("/home/lyr/media", readFile(pointer));
}

// A packaged tree links the pointer to the administrator's copy in /etc and
// is read-only to the service: a pointer that already names the directory is
// left as it is (same file, still a link).
TEST_F(SettingsTest, MediaDirectoryPointerThatAgreesIsNotRewritten) {
    std::string pointer = bin + "/www/media_root.txt";
    std::string target = dir.sub("etc-media_root.txt");
    writeFile(target, "/srv/show\n");
    ASSERT_EQ(0, symlink(target.c_str(), pointer.c_str()));
    struct stat before;
    ASSERT_EQ(0, stat(target.c_str(), &before));
    ResetLyrDirsForTesting(bin, "");
    LogCapture log;
    EXPECT_EQ("/srv/show", getLyrMediaDir());
    struct stat link, after;
    ASSERT_EQ(0, lstat(pointer.c_str(), &link));
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    ASSERT_EQ(0, stat(target.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ("/srv/show\n", readFile(target));
    EXPECT_FALSE(log.contains("not recorded"));

    // A pointer that does not agree (padded) is still written back, as before.
    unlink(pointer.c_str());
    writeFile(pointer, "/srv/show  \n\n");
    ResetLyrDirsForTesting(bin, "");
    EXPECT_EQ("/srv/show", getLyrMediaDir());
    EXPECT_EQ("/srv/show", readFile(pointer));
}

// Where the install tree cannot be written (no pointer yet, a service account
// without rights there) the default still applies and the log says why the
// pointer is missing.
TEST_F(SettingsTest, MediaDirectoryPointerThatCannotBeWrittenIsLogged) {
    std::string pointer = bin + "/www/media_root.txt";
    unlink(pointer.c_str());
    ASSERT_EQ(0, rmdir((bin + "/www").c_str()));
    ResetLyrDirsForTesting(bin, "");
    LogCapture log;
    EXPECT_EQ("/home/lyr/media", getLyrMediaDir());
    EXPECT_TRUE(log.contains("not recorded in " + pointer));
    makeDir(bin + "/www");
}

TEST_F(SettingsTest, InstallDirectoryIsTwoLevelsAboveTheExecutable) {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    std::string expected(exe, static_cast<size_t>(n));
    expected = expected.substr(0, expected.rfind('/'));
    expected = expected.substr(0, expected.rfind('/'));
    ResetLyrDirsForTesting("", media);
    EXPECT_EQ(expected + "/www/settings.json", getLyrDDir("/www/settings.json"));
    EXPECT_EQ(expected, getLyrDDir());
}

TEST_F(SettingsTest, DescriptionDefaults) {
    writeFile(bin + "/www/settings.json", R"({"settings": {
        "Given": {"type": "text", "default": "hello"},
        "NumericDefault": {"type": "number", "default": 5},
        "Check": {"type": "checkbox"},
        "Count": {"type": "number"},
        "Name": {"type": "text"},
        "Choice": {"type": "select"},
        "OddDefault": {"type": "text", "default": {"x": 1}},
        "OddType": {"type": ["number"]},
        "NotAnObject": 12
    }})");
    LogCapture log;
    testutil::LogLevels restore;
    VB_SETTING.level = LOG_EXCESS;
    settings.LoadSettingsInfo();
    EXPECT_EQ("hello", value("Given"));
    EXPECT_EQ("5", value("NumericDefault"));
    EXPECT_EQ("0", value("Check"));
    EXPECT_EQ("0", value("Count"));
    EXPECT_EQ("", value("Name"));
    EXPECT_EQ("", value("Choice"));
    EXPECT_EQ("", value("OddDefault"));
    EXPECT_EQ("", value("OddType"));
    EXPECT_EQ("", value("NotAnObject"));
    EXPECT_TRUE(log.containsAt(LOG_EXCESS, "Setting default for 'Given' setting to 'hello'\n"));
    EXPECT_TRUE(settings.settingsInfo["settings"].isMember("Given"));
}

TEST_F(SettingsTest, BrokenDescriptionGivesNoDefaults) {
    for (const char* text : {"{\"settings\": {", "[1, 2]", "{\"settings\": [1]}", "\x01\x02garbage"}) {
        settings.values = Json::Value(Json::objectValue);
        writeFile(bin + "/www/settings.json", text);
        settings.LoadSettingsInfo();
        EXPECT_EQ(0u, settings.values.size()) << text;
    }
    unlink((bin + "/www/settings.json").c_str());
    settings.LoadSettingsInfo();
    EXPECT_EQ(0u, settings.values.size());
    EXPECT_EQ("fallback", getSetting("Anything", "fallback"));
}

std::vector<std::string> sourceFiles(const std::string& root) {
    std::vector<std::string> out;
    std::string cmd = "find '" + root + "' -name '*.cpp' -o -name '*.h'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (fgets(buf, sizeof(buf), p)) {
        std::string s(buf);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        out.push_back(s);
    }
    pclose(p);
    return out;
}

// www/settings.json, the description of every setting.
void readDescription(Json::Value& doc) {
    std::string text = readFile(std::string(LYRD_SOURCE_DIR) + "/www/settings.json");
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    std::string errors;
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &doc, &errors)) << errors;
}

// Every setting the daemon reads must be described, so it gets its default
// and shows up for the web front end.
TEST(SettingsDescription, DescribesEverySettingTheDaemonReads) {
    Json::Value doc;
    ASSERT_NO_FATAL_FAILURE(readDescription(doc));
    const Json::Value& all = doc["settings"];
    ASSERT_TRUE(all.isObject());
    for (const auto& name : all.getMemberNames()) {
        std::string type = all[name]["type"].asString();
        EXPECT_TRUE(type == "checkbox" || type == "number" || type == "text" || type == "select" ||
                    type == "timezone")
            << name;
        if (all[name].isMember("default")) {
            EXPECT_TRUE(all[name]["default"].isString()) << name;
        }
    }
    // Settings named for features whose code may not read them yet.
    std::string named =
        "lyrMode daemonize logFile restarted resumePlaylist resumePosition volume SystemUUID HostName "
        "HostDescription DateFormat TimeFormat ShareCrashData statsPublish alwaysTransmit DisableScheduler "
        "ScheduleDistance openStartDelay VideoOutput AudioCardType HardwareDecoding remoteIgnoreSync "
        "remoteOffset "
        "LockstepEnabled LockstepRemotes LockstepExtraRemotes LockstepBroadcast LockstepMulticast "
        "LockstepInterface "
        "LockstepExternalIPAddress LockstepHTTPSubnets MQTTHost MQTTPort MQTTPrefix MQTTUsername "
        "MQTTPassword "
        "MQTTCaFile";
    std::set<std::string> required;
    std::istringstream words(named);
    for (std::string w; words >> w;) required.insert(w);
    // And every name the sources read through the getters.
    std::regex getter("getSetting(Int)?\\(\"([A-Za-z_0-9]+)\"");
    for (const auto& f : sourceFiles(std::string(LYRD_SOURCE_DIR) + "/src")) {
        std::string code = readFile(f);
        for (std::sregex_iterator it(code.begin(), code.end(), getter), end; it != end; ++it) {
            required.insert((*it)[2]);
        }
    }
    EXPECT_GT(required.size(), 30u);
    for (const auto& name : required) EXPECT_TRUE(all.isMember(name)) << name;
    for (auto* l : LyrLogger::INSTANCE.all()) EXPECT_TRUE(all.isMember("LogLevel_" + l->name)) << l->name;
    EXPECT_EQ("3", all["ShareCrashData"]["default"].asString());
}

// The page shows settings by group: one in no group is one nobody finds.
// And each says whether it takes effect at once or after a restart.
TEST(SettingsDescription, EverySettingIsInAGroupAndLiveOrRestart) {
    Json::Value doc;
    ASSERT_NO_FATAL_FAILURE(readDescription(doc));
    std::map<std::string, int> groupsOf;
    for (const auto& g : doc["groups"])
        for (const auto& n : g["settings"]) groupsOf[n.asString()]++;
    for (const auto& name : doc["settings"].getMemberNames()) {
        const Json::Value& d = doc["settings"][name];
        EXPECT_EQ(1, groupsOf[name]) << name << " must be in exactly one group";
        EXPECT_NE(d.get("live", false).asBool(), d.get("restart", false).asBool())
            << name << " must say either \"live\": true or \"restart\": true";
    }
    for (const auto& g : groupsOf) EXPECT_TRUE(doc["settings"].isMember(g.first)) << g.first;
}

}  // namespace
