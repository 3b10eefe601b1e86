// The one shape of each configuration file, and its use by every loader:
// a file of the wrong shape is never taken as good, whichever reader meets it
// first, so its last good version and the warning stay until it is mended.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "common.h"
#include "config/ConfigShapes.h"
#include "config/LastGoodConfig.h"
#include "platform/Warnings.h"
#include "settings.h"

namespace {

struct Case {
    const char* file;
    const char* doc;
    bool good;
};

TEST(ConfigShapesTest, EachFileHasItsShape) {
    const Case cases[] = {
        {"co-universes.json", R"({"channelOutputs": [{"type": "E1.31"}]})", true},
        {"co-universes.json", R"({})", true},  // nothing configured, as the page writes it
        {"co-universes.json", R"([{"channelOutputs": []}])", false},
        {"co-universes.json", R"({"channelOutputs": {"type": "E1.31"}})", false},
        {"co-universes.json", R"({"channelOutputs": [1]})", true},  // a bad entry is left out, not the file
        {"ci-universes.json", R"({"channelInputs": [{"universes": []}]})", true},
        {"ci-universes.json", R"([{"channelInputs": []}])", false},
        {"ci-universes.json", R"({})", false},
        {"ci-universes.json", R"({"channelInputs": {"universes": []}})", false},
        {"channelremap.json", R"([{"source": 1, "destination": 2, "count": 1}])", true},
        {"channelremap.json", R"({"remaps": []})", true},
        {"channelremap.json", R"({"source": 1})", false},
        {"channelremap.json", R"("remaps")", false},
        {"channelremap.json", R"({"remaps": {"source": 1}})", false},
        {"model-overlays.json", R"({"models": []})", true},
        {"model-overlays.json", R"([])", false},
        {"schedule.json", R"([])", true},
        {"schedule.json", R"({})", false},
        {"volume.json", R"({"volume": 70})", true},
        {"volume.json", R"({"volume": "70"})", false},
        {"commandPresets.json", R"({"commands": []})", true},
        {"commandPresets.json", R"([])", false},
        {"other.json", R"(1)", true},  // no shape known: the reader's own check decides
    };
    for (const Case& c : cases) {
        Json::Value doc;
        ASSERT_TRUE(LoadJsonFromString(c.doc, doc)) << c.doc;
        std::string why = ConfigShapes::Check(c.file, doc);
        EXPECT_EQ(c.good, why.empty()) << c.file << " " << c.doc << ": " << why;
    }
    EXPECT_EQ("co-universes.json", ConfigShapes::KnownFileOf("/home/x/media/config/co-universes.json"));
    EXPECT_EQ("", ConfigShapes::KnownFileOf("/home/x/media/config/other.json"));
    EXPECT_EQ("", ConfigShapes::KnownFileOf("/home/x/media/playlists/co-universes.json"));
    EXPECT_EQ("", ConfigShapes::KnownFileOf("co-universes.json"));
}

class LoadersAgreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lyrd-shapes-XXXXXX";
        dir = mkdtemp(tmpl);
        ASSERT_EQ(0, system(("mkdir -p " + dir + "/config").c_str()));
        ResetLyrDirsForTesting(dir, dir);
        WarningHolder::ClearWarnings();
    }
    void TearDown() override {
        WarningHolder::ClearWarnings();
        if (dir.rfind("/tmp/lyrd-shapes-", 0) == 0) {
            EXPECT_EQ(0, system(("rm -rf " + dir).c_str()));
        }
    }
    bool warned(const std::string& file) {
        for (const auto& w : WarningHolder::GetWarnings())
            if (w.find("config/" + file) != std::string::npos) return true;
        return false;
    }
    std::string dir;
};

// What happened in the yard: the outputs' loader fell back and warned, then a
// second reader without a check took the bad file as good, cleared the
// warning and overwrote the last good copy; the next start had nothing.
TEST_F(LoadersAgreeTest, AWrongShapeIsNeverTakenAsGoodByAnyReader) {
    const Case files[] = {
        {"co-universes.json", R"({"channelOutputs": [{"type": "DDP", "address": "10.0.0.9"}]})", true},
        {"ci-universes.json", R"({"channelInputs": [{"universes": [{"id": 1}]}]})", true},
        {"channelremap.json", R"([{"source": 1, "destination": 11, "count": 3}])", true},
    };
    const char* wrong[] = {R"([{"channelOutputs": []}])", R"([{"channelInputs": []}])", R"({"source": 1})"};
    for (size_t i = 0; i < 3; i++) {
        std::string path = dir + "/config/" + files[i].file;
        ASSERT_TRUE(PutFileContents(path, files[i].doc));
        Json::Value v;
        ASSERT_EQ(LastGoodConfig::Source::File, LastGoodConfig::LoadJson(path, v));
        std::string good = GetFileContents(LastGoodConfig::CopyOf(path));
        ASSERT_EQ(files[i].doc, good);

        ASSERT_TRUE(PutFileContents(path, wrong[i]));
        // Two starts, each with a reader with a check of its own and one without.
        for (int start = 0; start < 2; start++) {
            auto ownCheck = [](const Json::Value&) { return std::string(); };
            EXPECT_EQ(LastGoodConfig::Source::LastGood, LastGoodConfig::LoadJson(path, v, ownCheck))
                << files[i].file;
            EXPECT_EQ(LastGoodConfig::Source::LastGood, LastGoodConfig::LoadJson(path, v)) << files[i].file;
            EXPECT_EQ(Json::Value(LoadJsonFromString(files[i].doc)), v) << files[i].file;
            EXPECT_TRUE(warned(files[i].file)) << files[i].file;
            EXPECT_EQ(good, GetFileContents(LastGoodConfig::CopyOf(path))) << files[i].file;
        }
        // Mended: taken, and the warning goes.
        ASSERT_TRUE(PutFileContents(path, files[i].doc));
        EXPECT_EQ(LastGoodConfig::Source::File, LastGoodConfig::LoadJson(path, v));
        EXPECT_FALSE(warned(files[i].file)) << files[i].file;
    }
}

}  // namespace
