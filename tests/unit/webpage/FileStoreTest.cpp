// Uploads, downloads and deletes through a real server into a temporary
// media directory: the body goes to disk as it arrives, lands only when
// complete, stays inside its folder, and a refused or broken upload leaves
// no file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common.h"
#include "settings.h"
#include "support/TestUtil.h"
#include "support/WebTestUtil.h"
#include "webpage/FileStore.h"

using namespace httpserver;
using namespace webtest;
using testutil::TempDir;

namespace {

struct Fixture {
    TempDir dir;
    FileStore store{dir.path()};
    webserver ws{create_webserver(0).bind_address("127.0.0.1").max_threads(2).content_size_limit(1 << 20)};
    Fixture() {
        ws.register_resource("/ui/api/files", &store, true);
        ws.start();
    }
    ~Fixture() {
        ws.stop();
        SetSetting("uploadSizeLimitMB", "2048");
    }
    uint16_t port() { return ws.get_bound_port(); }
    std::string post(const std::string& target, const std::string& body) {
        return roundTrip(port(), "POST " + target +
                                     " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    std::vector<std::string> folder(const std::string& f) { return testutil::listDir(dir.sub(f)); }
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

}  // namespace

TEST(FileStoreNames, OnlyPlainNamesInsideTheFolder) {
    for (const char* ok : {"show.lseq", "My Song (final).mp3", "\xc3\xa9t\xc3\xa9.json", "a..b"})
        EXPECT_TRUE(FileStore::validName(ok)) << ok;
    for (const char* bad : {"", ".", "..", ".hidden", ".upload-x", "a/b", "a\\b", "tab\there", "new\nline"})
        EXPECT_FALSE(FileStore::validName(bad)) << bad;
    EXPECT_FALSE(FileStore::validName(std::string(256, 'a')));
}

TEST(FileStoreUpload, LargerThanTheJsonLimitStreamsToDiskAndRoundTrips) {
    Fixture f;
    // Three times the body limit of JSON requests, behind a sequence header.
    std::string data = "LSEQ" + pattern((3 << 20) - 4);
    std::string r = f.post("/ui/api/files/sequences/big.lseq", data);
    ASSERT_EQ(statusOf(r), 200) << r;
    EXPECT_NE(bodyOf(r).find("\"size\":3145728"), std::string::npos);
    EXPECT_EQ(f.folder("sequences"), std::vector<std::string>{"big.lseq"});  // no temporary file left
    EXPECT_EQ(testutil::readFile(f.dir.sub("sequences/big.lseq")), data);

    std::string d = get(f.port(), "/ui/api/files/sequences/big.lseq");
    EXPECT_EQ(statusOf(d), 200);
    EXPECT_NE(d.find("Content-Disposition: attachment; filename=\"big.lseq\""), std::string::npos);
    EXPECT_EQ(bodyOf(d), data);

    std::string list = bodyOf(get(f.port(), "/ui/api/files"));
    EXPECT_NE(list.find("{\"mtime\":"), std::string::npos) << list;
    EXPECT_NE(list.find("\"name\":\"big.lseq\",\"size\":3145728"), std::string::npos) << list;
    EXPECT_NE(list.find("\"images\":[]"), std::string::npos) << list;

    // Uploading again replaces the file in one step.
    ASSERT_EQ(statusOf(f.post("/ui/api/files/sequences/big.lseq", "LSEQshort")), 200);
    EXPECT_EQ(testutil::readFile(f.dir.sub("sequences/big.lseq")), "LSEQshort");
}

TEST(FileStoreUpload, PathsOutsideTheFoldersAreRefused) {
    Fixture f;
    EXPECT_EQ(statusOf(f.post("/ui/api/files/sequences/..%2F..%2Fsettings", "x")), 400);
    EXPECT_EQ(statusOf(f.post("/ui/api/files/sequences/.hidden", "x")), 400);
    EXPECT_EQ(statusOf(f.post("/ui/api/files/config/settings", "x")), 404);
    EXPECT_EQ(statusOf(f.post("/ui/api/files/..", "x")), 404);
    EXPECT_EQ(statusOf(f.post("/ui/api/files/sequences/a/b", "x")), 404);
    EXPECT_EQ(statusOf(get(f.port(), "/ui/api/files/sequences/%2E%2E")), 400);
    struct stat st;
    EXPECT_NE(stat(f.dir.sub("settings").c_str(), &st), 0);
    EXPECT_NE(stat(f.dir.sub("config").c_str(), &st), 0);
}

TEST(FileStoreUpload, OverTheLimitIsRefusedBeforeTheBodyAndLeavesNothing) {
    Fixture f;
    SetSetting("uploadSizeLimitMB", "1");
    std::string r = f.post("/ui/api/files/music/song.mp3", pattern((1 << 20) + 1));
    EXPECT_EQ(statusOf(r), 413) << r;
    EXPECT_NE(bodyOf(r).find("over the upload limit of 1 MB"), std::string::npos) << r;
    EXPECT_TRUE(f.folder("music").empty());

    // A chunked body without a length is stopped when it passes the limit.
    int fd = connectTo(f.port());
    sendAll(fd,
            "POST /ui/api/files/music/song.mp3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
    std::string chunk = pattern(300000);
    char head[32];
    snprintf(head, sizeof(head), "%zx\r\n", chunk.size());
    for (int i = 0; i < 4; ++i) sendAll(fd, head + chunk + "\r\n");
    sendAll(fd, "0\r\n\r\n");
    r = readAll(fd);
    close(fd);
    EXPECT_EQ(statusOf(r), 413) << r;
    EXPECT_TRUE(f.folder("music").empty());
}

TEST(FileStoreUpload, ABrokenConnectionLeavesNothingBehind) {
    Fixture f;
    int fd = connectTo(f.port());
    sendAll(fd, "POST /ui/api/files/videos/clip.mp4 HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n");
    sendAll(fd, pattern(1 << 20));
    // The temporary file exists while the body arrives...
    EXPECT_TRUE(waitFor([&] { return f.folder("videos").size() == 1; }));
    close(fd);
    // ...and is gone once the server sees the connection end.
    EXPECT_TRUE(waitFor([&] { return f.folder("videos").empty(); })) << f.folder("videos")[0];
}

TEST(FileStoreUpload, LeftoversOfACrashAreRemovedAtStart) {
    TempDir dir;
    testutil::makeDir(dir.sub("images"));
    testutil::writeFile(dir.sub("images/.upload-abc123"), "partial");
    testutil::writeFile(dir.sub("images/keep.png"), "png");
    FileStore(dir.path()).removeLeftovers();
    EXPECT_EQ(testutil::listDir(dir.sub("images")), std::vector<std::string>{"keep.png"});
}

TEST(FileStoreDelete, DeletesOnlyExistingFiles) {
    Fixture f;
    ASSERT_EQ(statusOf(f.post("/ui/api/files/scripts/a.sh", "echo")), 200);
    auto del = [&](const std::string& t) {
        return roundTrip(f.port(), "DELETE " + t + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    };
    EXPECT_EQ(statusOf(del("/ui/api/files/scripts/a.sh")), 200);
    EXPECT_TRUE(f.folder("scripts").empty());
    std::string r = del("/ui/api/files/scripts/a.sh");
    EXPECT_EQ(statusOf(r), 404);
    EXPECT_NE(bodyOf(r).find("No such file: scripts/a.sh"), std::string::npos);
}

TEST(FileStoreUpload, TheServersGuardIsAskedBeforeAnyByteIsKept) {
    Fixture f;
    f.ws.set_guard([](const http_request& req) -> std::shared_ptr<http_response> {
        if (req.get_header("Authorization") == "Bearer good") return nullptr;
        return std::make_shared<string_response>("Unauthorized", 401);
    });
    EXPECT_EQ(statusOf(f.post("/ui/api/files/sequences/x.lseq", pattern(100000))), 401);
    EXPECT_TRUE(f.folder("sequences").empty());
    std::string r =
        roundTrip(f.port(),
                  "POST /ui/api/files/sequences/x.lseq HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                  "Authorization: Bearer good\r\nContent-Length: 7\r\n\r\nLSEQabc");
    EXPECT_EQ(statusOf(r), 200) << r;
    EXPECT_EQ(testutil::readFile(f.dir.sub("sequences/x.lseq")), "LSEQabc");
}

// What each folder holds is judged from the file's first bytes and its name:
// the pickers find sequences by their header and media by type, so a file
// stored where its picker never looks is as good as lost.
TEST(FileStoreFolders, EachFolderTakesOnlyWhatItsPickerOffers) {
    const std::string seq = "LSEQ", wav = "RIFF", none;
    auto why = [](const std::string& folder, const std::string& name, const std::string* head) {
        return FileStore::whyNotIn(folder, name, head);
    };
    EXPECT_EQ(why("sequences", "show.lseq", &seq), "");
    EXPECT_EQ(why("effects", "flash.lseq", &seq), "");
    EXPECT_EQ(why("sequences", "anything", &seq), "");  // the header decides, not the name
    EXPECT_EQ(why("sequences", "song.wav", &wav),
              "song.wav is not a sequence: it does not start with a sequence header (sequences holds "
              "sequences only); it belongs in music");
    const std::string cut = "LSE";  // a file shorter than the header
    EXPECT_NE(why("sequences", "show.lseq", &cut), "");
    EXPECT_NE(why("effects", "show.lseq", &none), "");
    EXPECT_EQ(why("sequences", "song.wav", nullptr), "");  // bytes not seen yet

    EXPECT_EQ(why("music", "Song.WAV", &wav), "");
    EXPECT_EQ(why("music", "song.flac", nullptr), "");
    EXPECT_EQ(
        why("music", "song.mp3", &seq),
        "song.mp3 is a sequence (it starts with a sequence header), not audio; it belongs in sequences");
    std::string notes = why("music", "notes.txt", nullptr);
    EXPECT_EQ(notes.rfind("notes.txt is not audio the player plays (music takes .mp3, ", 0), 0u) << notes;
    EXPECT_NE(notes.find(".wav"), std::string::npos) << notes;
    EXPECT_TRUE(endsWith(why("music", "clip.mp4", nullptr), "); it belongs in videos"));
    EXPECT_EQ(why("videos", "clip.MKV", &none), "");
    EXPECT_NE(why("videos", "song.ogg", nullptr).find("it belongs in music"), std::string::npos);

    // The other folders take anything no folder above claims.
    EXPECT_EQ(why("scripts", "lights.sh", &none), "");
    EXPECT_EQ(why("images", "tree.png", &wav), "");
    EXPECT_EQ(why("playlists", "show.json", nullptr), "");
    EXPECT_EQ(why("scripts", "show.lseq", &seq),
              "show.lseq is a sequence, which scripts does not hold; it belongs in sequences");
    EXPECT_EQ(why("images", "song.mp3", nullptr),
              "song.mp3 is audio, which images does not hold; it belongs in music");
    EXPECT_EQ(why("playlists", "clip.webm", nullptr),
              "clip.webm is video, which playlists does not hold; it belongs in videos");

    EXPECT_EQ(FileStore::claimedBy("x.mp3", seq), "sequences");  // the header wins over the name
    EXPECT_EQ(FileStore::claimedBy("x.MP3", wav), "music");
    EXPECT_EQ(FileStore::claimedBy("x.mov", none), "videos");
    EXPECT_EQ(FileStore::claimedBy("x.png", none), "");
    EXPECT_EQ(FileStore::claimedBy(".wav", none), "");  // no name before the dot: no type
}

TEST(FileStoreUpload, AFileInTheWrongFolderIsRefusedWithTheReasonAndLeavesNothing) {
    Fixture f;
    // By its bytes: a WAV sent to sequences is refused once its first bytes are in.
    std::string r = f.post("/ui/api/files/sequences/song.wav", "RIFF" + pattern(200000));
    EXPECT_EQ(statusOf(r), 415) << r;
    EXPECT_NE(bodyOf(r).find("it belongs in music"), std::string::npos) << r;
    EXPECT_TRUE(f.folder("sequences").empty());
    r = f.post("/ui/api/files/music/song.mp3", "LSEQ" + pattern(1000));
    EXPECT_EQ(statusOf(r), 415) << r;
    EXPECT_TRUE(f.folder("music").empty());
    EXPECT_EQ(statusOf(f.post("/ui/api/files/effects/tiny.lseq", "LS")), 415);  // shorter than a header
    EXPECT_TRUE(f.folder("effects").empty());

    // By its name: answered before a byte of the body is sent.
    int fd = connectTo(f.port());
    sendAll(fd,
            "POST /ui/api/files/music/notes.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            "Content-Length: 5000000\r\n\r\n");
    r = readAll(fd);
    close(fd);
    EXPECT_EQ(statusOf(r), 415) << r;
    EXPECT_NE(bodyOf(r).find("music takes .mp3"), std::string::npos) << r;

    // The right folders take them, and the answer names where each went.
    r = f.post("/ui/api/files/music/song.wav", "RIFF" + pattern(1000));
    ASSERT_EQ(statusOf(r), 200) << r;
    EXPECT_NE(bodyOf(r).find("\"folder\":\"music\""), std::string::npos) << r;
    ASSERT_EQ(statusOf(f.post("/ui/api/files/sequences/show.lseq", "LSEQ" + pattern(1000))), 200);
    // The list tells the page how to pick a folder by the same rules.
    std::string list = bodyOf(get(f.port(), "/ui/api/files"));
    EXPECT_NE(list.find("{\"folder\":\"sequences\",\"header\":\"LSEQ\"}"), std::string::npos) << list;
    EXPECT_NE(list.find("{\"extensions\":[\"mp3\","), std::string::npos) << list;
}

TEST(FileStoreMove, MovesAndRenamesNeverOverAnotherFileNorOutOfTheFolders) {
    Fixture f;
    ASSERT_EQ(statusOf(f.post("/ui/api/files/sequences/song.wav", "LSEQ" + pattern(100))), 200);
    ASSERT_EQ(statusOf(f.post("/ui/api/files/music/tune.wav", "RIFF" + pattern(100))), 200);
    ASSERT_EQ(statusOf(f.post("/ui/api/files/music/other.wav", "RIFF-other")), 200);
    testutil::makeDir(f.dir.sub("playlists"));
    testutil::writeFile(
        f.dir.sub("playlists/show.json"),
        R"({"mainPlaylist": [{"type": "both", "sequenceName": "x.lseq", "mediaName": "tune.wav"}]})");
    auto move = [&](const std::string& from, const std::string& body) {
        return f.post("/ui/api/files/" + from + "/move", body);
    };

    std::string r = move("music/tune.wav", R"({"name": "carol.wav"})");
    ASSERT_EQ(statusOf(r), 200) << r;
    EXPECT_NE(bodyOf(r).find("Renamed tune.wav to carol.wav"), std::string::npos) << r;
    EXPECT_NE(bodyOf(r).find("\"references\":[\"playlist show\"]"), std::string::npos) << r;
    EXPECT_EQ(testutil::readFile(f.dir.sub("music/carol.wav")), "RIFF" + pattern(100));

    // Never over an existing file: both stay as they were.
    r = move("music/carol.wav", R"({"name": "other.wav"})");
    EXPECT_EQ(statusOf(r), 409) << r;
    EXPECT_EQ(testutil::readFile(f.dir.sub("music/other.wav")), "RIFF-other");
    EXPECT_EQ(testutil::readFile(f.dir.sub("music/carol.wav")), "RIFF" + pattern(100));

    // A move is judged as an upload is: audio cannot go to sequences.
    r = move("music/carol.wav", R"({"folder": "sequences"})");
    EXPECT_EQ(statusOf(r), 415) << r;
    EXPECT_NE(bodyOf(r).find("nothing was moved"), std::string::npos) << r;
    EXPECT_EQ(f.folder("music"), (std::vector<std::string>{"carol.wav", "other.wav"}));
    // A sequence misnamed as audio moves to where sequences live, renamed.
    r = move("sequences/song.wav", R"({"folder": "effects", "name": "song.lseq"})");
    ASSERT_EQ(statusOf(r), 200) << r;
    EXPECT_NE(bodyOf(r).find("Moved sequences/song.wav to effects/song.lseq"), std::string::npos) << r;
    EXPECT_TRUE(f.folder("sequences").empty());
    EXPECT_EQ(f.folder("effects"), std::vector<std::string>{"song.lseq"});

    // Names that would leave the folder, hide the file or cut the path.
    for (const char* body : {R"({"name": "../settings"})", R"({"name": "a/b.wav"})",
                             R"({"name": ".hidden.wav"})", R"({"name": "nul\u0000.wav"})",
                             R"({"name": ".."})", R"({"name": ""})", R"({"name": 5})", "not json", "[]"})
        EXPECT_EQ(statusOf(move("music/carol.wav", body)), 400) << body;
    EXPECT_EQ(statusOf(move("music/carol.wav", R"({"folder": "config"})")), 404);
    EXPECT_EQ(statusOf(move("music/..", R"({"name": "x.wav"})")), 400);
    EXPECT_EQ(statusOf(move("music/gone.wav", R"({"name": "x.wav"})")), 404);
    // The body's budget is checked before it is read.
    EXPECT_EQ(statusOf(move("music/carol.wav", "{\"name\": \"" + std::string(5000, 'a') + "\"}")), 413);
    EXPECT_EQ(f.folder("music"), (std::vector<std::string>{"carol.wav", "other.wav"}));
    struct stat st;
    EXPECT_NE(stat(f.dir.sub("settings").c_str(), &st), 0);
    EXPECT_EQ(statusOf(move("music/carol.wav", "{}")), 200);  // nothing to change
}
