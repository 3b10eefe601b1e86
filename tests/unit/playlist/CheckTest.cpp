// Checking a playlist before it is saved runs the loader itself: what it
// reports, where, silently; and the page's description of the entry kinds
// (www/ui/entries.json) agrees with what the loader accepts and requires.
#include <gtest/gtest.h>

#include <set>

#include "PlaylistTestUtil.h"
#include "common.h"
#include "playlist/FeedEntry.h"
#include "playlist/PlaylistEntries.h"
#include "playlist/PlaylistEntryBase.h"
#include "playlist/PlaylistEntryPause.h"

namespace {

class PlaylistCheck : public pltest::PlaylistTest {};

std::string paths(const std::vector<ConfigProblem>& problems) {
    std::string out;
    for (const auto& p : problems) out += p.path + " " + p.message + "\n";
    return out;
}

bool hasErrorAt(const std::vector<ConfigProblem>& problems, const std::string& path) {
    for (const auto& p : problems)
        if (!p.warning && p.path == path) return true;
    return false;
}

// The field applies to the entry as it stands ("when" met).
bool applies(const Json::Value& field, const Json::Value& entry) {
    const Json::Value& when = field["when"];
    for (const auto& key : when.getMemberNames()) {
        bool any = false;
        for (const auto& v : when[key]) any |= entry[key] == v;
        if (!any) return false;
    }
    return true;
}

}  // namespace

TEST_F(PlaylistCheck, ReportsEveryProblemAtItsPlaceWithoutLogging) {
    testutil::writeFile(dir.sub("playlists/inner.json"),
                        R"({"mainPlaylist": [{"type": "pause", "duration": 1}, {"type": "script"}]})");
    Json::Value doc = LoadJsonFromString(R"({"name": "show", "repeat": "often",
        "leadIn": [{"type": "pause", "duration": "abc"}],
        "mainPlaylist": [{"type": "nosuch"}, {"type": "sequence"}, "text", {"type": "sequence", "sequenceName": "a.lseq"},
                         {"type": "playlist", "name": "missing"}, {"type": "playlist", "name": "inner"},
                         {"type": "remap", "action": "add", "source": 1, "destination": 2, "count": 0}],
        "leadOut": 5})");
    testutil::LogCapture log;
    auto problems = Playlist::Check(doc);
    std::string all = paths(problems);
    for (const char* at :
         {"/repeat", "/leadIn/0/duration", "/mainPlaylist/0/type", "/mainPlaylist/1/sequenceName",
          "/mainPlaylist/2", "/mainPlaylist/4/name", "/mainPlaylist/5", "/mainPlaylist/6", "/leadOut"})
        EXPECT_TRUE(hasErrorAt(problems, at)) << at << "\n" << all;
    EXPECT_EQ(problems.size(), 9u) << all;
    // Entries inlined from another file are blamed on the element that names it.
    EXPECT_NE(all.find("/mainPlaylist/5 in playlist 'inner': Missing scriptName entry"), std::string::npos)
        << all;
    EXPECT_FALSE(log.contains("Missing sequenceName entry"));

    // The good one loads; loading for real still logs as it always did.
    EXPECT_TRUE(Playlist::Check(LoadJsonFromString(R"({"mainPlaylist": [{"type": "pause", "duration": 2}]})"))
                    .empty());
    Json::Value copy = doc;
    pl->Load(copy);
    EXPECT_EQ(pl->mainPlaylist.size(), 2u);  // the sequence and the pause inlined from inner
    EXPECT_TRUE(log.contains("Missing sequenceName entry"));
    EXPECT_TRUE(log.contains("Unknown Playlist Entry Type: nosuch"));

    EXPECT_EQ(paths(Playlist::Check(LoadJsonFromString("[]"))), " a playlist is a JSON object\n");
}

TEST_F(PlaylistCheck, TheEntryKindsDescriptionAgreesWithTheLoader) {
    Json::Value desc = LoadJsonFromFile(std::string(LYRD_SOURCE_DIR) + "/www/ui/entries.json");
    ASSERT_TRUE(desc["kinds"].isArray());
    testutil::writeFile(dir.sub("playlists/intro.json"), R"({"mainPlaylist": []})");
    testutil::makeDir(dir.sub("media"));
    std::set<std::string> described;
    for (const auto& kind : desc["kinds"]) {
        std::string type = kind["type"].asString();
        described.insert(type);
        std::unique_ptr<PlaylistEntryBase> made(CreatePlaylistEntry(type, pl, nullptr));
        EXPECT_TRUE(made) << "the page offers a kind the daemon does not play: " << type;
        const EntryKind* row = FindEntryKind(type);
        if (row) {
            EXPECT_EQ(kind["inDynamic"], Json::Value(row->inDynamic))
                << type << ": the page and the kinds table disagree on whether a dynamic entry may make it";
        }
        // An entry as the form first makes it: examples and defaults.
        Json::Value entry(Json::objectValue);
        entry["type"] = type;
        for (const auto& f : desc["common"]) entry[f["key"].asString()] = f["default"];
        for (int pass = 0; pass < 2; pass++)  // "when" may look at a default set later in the list
            for (const auto& f : kind["fields"])
                if (applies(f, entry))
                    entry[f["key"].asString()] = f.isMember("example") ? f["example"] : f["default"];
        Json::Value doc;
        doc["mainPlaylist"].append(entry);
        auto problems = Playlist::Check(doc);
        EXPECT_TRUE(problems.empty()) << type << ": " << paths(problems);
        for (const auto& f : kind["fields"]) {
            if (!f["required"].asBool() || !applies(f, entry)) continue;
            Json::Value without = doc;
            without["mainPlaylist"][0].removeMember(f["key"].asString());
            EXPECT_TRUE(hasErrorAt(Playlist::Check(without), "/mainPlaylist/0/" + f["key"].asString()))
                << type << " does not need " << f["key"].asString() << " though the page says it does";
        }
    }
    for (const EntryKind& k : EntryKinds())
        EXPECT_TRUE(described.count(k.type)) << "the page cannot make a \"" << k.type << "\" entry";
    EXPECT_EQ(described.size(), EntryKinds().size()) << "entries.json describes a kind twice";

    // The limits the loader enforces are the ones the form offers.
    for (const auto& kind : desc["kinds"]) {
        if (kind["type"].asString() != "pause") continue;
        for (const auto& f : kind["fields"])
            if (f["key"].asString() == "duration") {
                EXPECT_EQ(f["max"].asDouble(), PlaylistEntryPause::MAX_SECONDS);
                EXPECT_EQ(f["min"].asDouble(), 0);
            }
    }
}

TEST_F(PlaylistCheck, ADynamicEntryMakesExactlyTheKindsTheTableAllows) {
    testutil::LogCapture log;
    for (const EntryKind& k : EntryKinds()) {
        FeedEntry f(pl);
        Json::Value cfg = LoadJsonFromString(R"({"type":"dynamic","subType":"file","dataFile":"x.json"})");
        f.Init(cfg);
        // Only the type: an allowed kind may refuse the entry for missing keys, never for its type.
        std::string doc = std::string(R"({"mainPlaylist":[{"type":")") + k.type + R"("}]})";
        bool made = f.ReadFromString(doc);
        if (k.inDynamic) {
            EXPECT_FALSE(log.contains(std::string("Invalid Playlist Entry Type: ") + k.type)) << k.type;
        } else {
            EXPECT_FALSE(made) << k.type << " is not allowed in a dynamic entry";
            EXPECT_TRUE(log.contains(std::string("Invalid Playlist Entry Type: ") + k.type)) << k.type;
        }
    }
}
