// What a show needs on a board, from its playlists and schedule: which
// entries name which files, and which of those each kind of board gets.
#include <gtest/gtest.h>

#include "common.h"
#include "showsync/ShowManifest.h"

namespace {

using Kind = ShowManifest::Kind;

Json::Value doc(const std::string& text) {
    return LoadJsonFromString(text);
}

std::vector<std::string> paths(const std::vector<ShowManifest::File>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.path());
    return out;
}

std::vector<ShowManifest::Item> show() {
    std::map<std::string, Json::Value> playlists;
    playlists["evening"] = doc(R"({"leadIn": [{"type": "media", "mediaName": "intro.mp4"}],
        "mainPlaylist": [
          {"type": "both", "sequenceName": "carol.lseq", "mediaName": "carol.mp3"},
          {"type": "sequence", "sequenceName": "sparkle.lseq"},
          {"type": "sequence", "sequenceName": "off.lseq", "enabled": 0},
          {"type": "effect", "effectName": "snow"},
          {"type": "image", "imagePath": "star.png", "modelName": "m"},
          {"type": "playlist", "name": "encore"},
          {"type": "pause", "duration": 3},
          {"type": "both", "sequenceName": "carol.lseq", "mediaName": "carol.mp3"}],
        "leadOut": [{"type": "media", "fileMode": "randomAudio"}]})");
    playlists["broken"] = Json::Value();  // unreadable: named, nothing inside
    Json::Value schedule = doc(R"([
        {"playlist": "evening", "day": 7},
        {"playlist": "solo.lseq", "sequence": true},
        {"playlist": "gone", "enabled": false},
        {"command": "Start Playlist", "args": ["late"]},
        {"command": "Volume Increase", "args": ["5"]}])");
    return ShowManifest::Collect(playlists, schedule,
                                 [](const std::string& seq) { return seq == "solo.lseq" ? "solo.ogg" : ""; });
}

}  // namespace

TEST(ShowManifestCollect, EveryEntryKindOnceInTheOrderMet) {
    std::vector<std::pair<Kind, std::string>> got;
    for (const auto& i : show()) got.emplace_back(i.kind, i.name);
    std::vector<std::pair<Kind, std::string>> want{
        {Kind::Playlist, "broken"},     {Kind::Playlist, "evening"},   {Kind::Media, "intro.mp4"},
        {Kind::Sequence, "carol.lseq"}, {Kind::Media, "carol.mp3"},    {Kind::Sequence, "sparkle.lseq"},
        {Kind::Effect, "snow.lseq"},    {Kind::Image, "star.png"},     {Kind::Playlist, "encore"},
        {Kind::MediaFolder, "music"},   {Kind::Sequence, "solo.lseq"}, {Kind::Media, "solo.ogg"},
        {Kind::Playlist, "late"}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(show()[3].from, "playlist evening");
    EXPECT_EQ(show()[10].from, "schedule entry 2");
}

TEST(ShowManifestForBoard, EachKindOfBoardGetsWhatItUses) {
    auto items = show();
    auto mediaFolder = [](const std::string& m) {
        return m == "intro.mp4" ? "videos" : m == "solo.ogg" ? "" : "music";
    };
    auto folderFiles = [](const std::string& f) {
        return f == "music" ? std::vector<std::string>{"a.mp3", ".hidden.mp3"} : std::vector<std::string>{};
    };
    std::vector<std::string> unresolved;
    ShowManifest::Role lightsOnly{false, false};
    EXPECT_EQ(paths(ShowManifest::ForBoard(items, lightsOnly, mediaFolder, folderFiles, unresolved)),
              (std::vector<std::string>{"effects/snow.lseq", "images/star.png", "sequences/carol.lseq",
                                        "sequences/solo.lseq", "sequences/sparkle.lseq"}));
    EXPECT_TRUE(unresolved.empty());

    ShowManifest::Role withMedia{true, false};
    auto media = paths(ShowManifest::ForBoard(items, withMedia, mediaFolder, folderFiles, unresolved));
    EXPECT_EQ(media,
              (std::vector<std::string>{"effects/snow.lseq", "images/star.png", "music/a.mp3",
                                        "music/carol.mp3", "sequences/carol.lseq", "sequences/solo.lseq",
                                        "sequences/sparkle.lseq", "videos/intro.mp4"}));
    // Media in neither folder, and a name that cannot be a file of a folder.
    ASSERT_EQ(unresolved.size(), 2u);
    EXPECT_EQ(unresolved[0], "music/.hidden.mp3 (playlist evening): not a file name that can be copied");
    EXPECT_EQ(unresolved[1], "solo.ogg (schedule entry 2): in neither music nor videos");

    unresolved.clear();
    ShowManifest::Role player{true, true};
    auto all = paths(ShowManifest::ForBoard(items, player, mediaFolder, folderFiles, unresolved));
    for (const char* p :
         {"playlists/evening.json", "playlists/encore.json", "playlists/late.json", "playlists/broken.json"})
        EXPECT_NE(std::find(all.begin(), all.end(), p), all.end()) << p;
}

TEST(ShowManifestForBoard, PathsInNamesAreNeverFilesToCopy) {
    std::map<std::string, Json::Value> playlists;
    playlists["p"] = doc(R"({"mainPlaylist": [{"type": "sequence", "sequenceName": "../../settings"},
        {"type": "image", "imagePath": "sub/pic.png"}]})");
    std::vector<std::string> unresolved;
    auto files = ShowManifest::ForBoard(ShowManifest::Collect(playlists, Json::Value(), nullptr),
                                        {false, false}, nullptr, nullptr, unresolved);
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(unresolved.size(), 2u);
}
