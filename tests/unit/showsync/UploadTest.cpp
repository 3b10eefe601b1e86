// A master's copy into a board through a real server: the board's page
// file store hands resumable uploads over, and the master's client sends
// them.  A broken connection keeps what arrived, a resume finishes it, a
// wrong hash or a file that is playing never replaces the old file, and a
// connection that was taken over can write no more.
#include <gtest/gtest.h>

#include <atomic>

#include "settings.h"
#include "showsync/FileHashCache.h"
#include "showsync/RemoteLink.h"
#include "showsync/ResumableUpload.h"
#include "support/TestUtil.h"
#include "support/WebTestUtil.h"
#include "webpage/FileStore.h"

using namespace httpserver;
using testutil::TempDir;

namespace {

std::string pattern(size_t n, int seed = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251 + seed) & 0xff);
    return s;
}

std::string sha(const std::string& data) {
    Sha256 h;
    h.update(data.data(), data.size());
    return h.hex();
}

struct Board {
    TempDir media, source;
    FileHashCache hashes;
    std::atomic<bool> playing{false};
    ResumableUploads uploads{media.path(), hashes, [this](const std::string&, const std::string& name) {
                                 return playing && name == "show.lseq";
                             }};
    FileStore store{media.path()};
    webserver ws{create_webserver(0).bind_address("127.0.0.1").max_threads(3)};

    Board() {
        store.setResumableUploads([this](const http_request& req, const std::string& folder,
                                         const std::string& name, uint64_t limit, uint64_t reserve,
                                         std::unique_ptr<upload_sink>& sink) {
            return uploads.Open(req, folder, name, limit, reserve, sink);
        });
        ws.register_resource("/ui/api/files", &store, true);
        ws.start();
        testutil::makeDir(media.sub("sequences"));
        testutil::writeFile(media.sub("sequences/show.lseq"), "old");
    }
    ~Board() {
        ws.stop();
        SetSetting("uploadSizeLimitMB", "2048");
    }

    RemoteLink::Upload upload(const std::string& data, uint64_t offset = 0, const std::string& hash = "") {
        testutil::writeFile(source.sub("show.lseq"), data);
        RemoteLink::Upload u;
        u.folder = "sequences";
        u.name = "show.lseq";
        u.localPath = source.sub("show.lseq");
        u.sha256 = hash.empty() ? sha(data) : hash;
        u.size = data.size();
        u.offset = offset;
        return u;
    }
    RemoteLink::Reply send(const RemoteLink::Upload& u, uint64_t cancelAfter = UINT64_MAX) {
        RemoteLink link("127.0.0.1", "", ws.get_bound_port());
        return link.Send(u, [&](uint64_t sent) { return sent < cancelAfter; });
    }
    std::string stored() { return testutil::readFile(media.sub("sequences/show.lseq")); }
    std::vector<std::string> files() { return testutil::listDir(media.sub("sequences")); }
    // The size of the kept part, -1 when there is none.
    long part() {
        for (const auto& f : files())
            if (f.rfind(ResumableUploads::kPartPrefix, 0) == 0)
                return long(testutil::readFile(media.sub("sequences/" + f)).size());
        return -1;
    }
};

}  // namespace

TEST(ResumableUpload, ABrokenCopyResumesWhereTheBoardsPartEnds) {
    Board b;
    std::string data = pattern(3 << 20);
    RemoteLink::Upload u = b.upload(data);
    u.maxBytesPerSecond = 4 << 20;
    RemoteLink::Reply r = b.send(u, 1 << 20);
    EXPECT_EQ(r.status, 0) << "cancelled mid-way";
    // The server notices the connection end and keeps what arrived.
    ASSERT_TRUE(webtest::waitFor([&] { return b.part() >= (1 << 20); }));
    EXPECT_EQ(b.stored(), "old");

    r = b.send(b.upload(data, 0));
    ASSERT_EQ(r.status, 409) << r.Why();
    uint64_t kept = r.json["offset"].asUInt64();
    EXPECT_EQ(long(kept), b.part());

    r = b.send(b.upload(data, kept));
    ASSERT_EQ(r.status, 200) << r.Why();
    EXPECT_EQ(r.json["sha256"].asString(), sha(data));
    EXPECT_EQ(b.stored(), data);
    EXPECT_EQ(b.files(), std::vector<std::string>{"show.lseq"});
    struct stat st;
    ASSERT_EQ(stat(b.media.sub("sequences/show.lseq").c_str(), &st), 0);
    EXPECT_EQ(b.hashes.Known(b.media.sub("sequences/show.lseq"), st), sha(data)) << "hashed while it arrived";
}

TEST(ResumableUpload, AWrongHashOrAPlayingFileNeverReplacesTheOldFile) {
    Board b;
    std::string data = pattern(200000);
    RemoteLink::Reply r = b.send(b.upload(data, 0, sha("something else")));
    EXPECT_EQ(r.status, 422) << r.Why();
    EXPECT_EQ(b.stored(), "old");
    EXPECT_EQ(b.files(), std::vector<std::string>{"show.lseq"}) << "the wrong bytes are not kept";

    b.playing = true;
    r = b.send(b.upload(data));
    ASSERT_EQ(r.status, 423) << r.Why();
    EXPECT_EQ(r.json["offset"].asUInt64(), data.size());
    EXPECT_EQ(b.stored(), "old");
    EXPECT_EQ(b.part(), long(data.size()));
    r = b.send(b.upload(data, data.size()));
    EXPECT_EQ(r.status, 423) << "still playing";

    b.playing = false;
    r = b.send(b.upload(data, data.size()));
    ASSERT_EQ(r.status, 200) << r.Why();
    EXPECT_EQ(b.stored(), data);
    EXPECT_EQ(b.part(), -1);
}

TEST(ResumableUpload, AConnectionThatWasTakenOverWritesNoMore) {
    Board b;
    std::string data = pattern(1 << 20, 3);
    b.upload(data);
    int fd = webtest::connectTo(b.ws.get_bound_port());
    webtest::sendAll(fd, "POST /ui/api/files/sequences/show.lseq?sha256=" + sha(data) +
                             "&size=" + std::to_string(data.size()) +
                             "&offset=0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(data.size()) + "\r\n\r\n" + data.substr(0, 100000));
    ASSERT_TRUE(webtest::waitFor([&] { return b.part() == 100000; }));

    // The first connection looks dead to the master, which starts again.
    RemoteLink::Reply r = b.send(b.upload(data, 0));
    ASSERT_EQ(r.status, 409);
    ASSERT_EQ(r.json["offset"].asUInt64(), 100000u);
    r = b.send(b.upload(data, 100000));
    ASSERT_EQ(r.status, 200) << r.Why();

    // The old connection wakes up: its bytes go nowhere.
    webtest::sendAll(fd, std::string(data.size() - 100000, 'X'));
    std::string answer = webtest::readAll(fd);
    close(fd);
    EXPECT_EQ(webtest::statusOf(answer), 409) << answer;
    EXPECT_EQ(b.stored(), data);
}

TEST(ResumableUpload, BadRequestsAreRefusedBeforeAnyByteIsKept) {
    Board b;
    std::string data = pattern(5000);
    RemoteLink::Upload u = b.upload(data);
    u.sha256 = "ABC";
    EXPECT_EQ(b.send(u).status, 400);
    u = b.upload(data, 6000);
    EXPECT_EQ(b.send(u).status, 400) << "offset past the size";
    SetSetting("uploadSizeLimitMB", "1");
    EXPECT_EQ(b.send(b.upload(pattern((1 << 20) + 1))).status, 413);
    EXPECT_EQ(b.files(), std::vector<std::string>{"show.lseq"});

    // Parts left from long ago go at start; a fresh one stays to be resumed.
    testutil::writeFile(b.media.sub("sequences/.partial-old"), "x");
    b.uploads.RemoveStale();
    EXPECT_EQ(b.part(), 1);
    b.uploads.RemoveStale(-1);
    EXPECT_EQ(b.files(), std::vector<std::string>{"show.lseq"});
}
