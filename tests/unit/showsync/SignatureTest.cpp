// The show copy's signed uploads and the budget of kept parts.  The
// signature is checked as the board's access control checks it (a server
// with the guard hooked in and a token set), the master's client signs; a
// replay, an altered request or body, a stale time, another board's copy
// id or another token store nothing.  Parts with made-up hashes are listed,
// can be removed, and the oldest go first when the budget is full.
#include <gtest/gtest.h>

#include <atomic>

#include "common.h"
#include "http/AccessControl.h"
#include "settings.h"
#include "showsync/CopySignature.h"
#include "showsync/FileHashCache.h"
#include "showsync/RemoteLink.h"
#include "showsync/ResumableUpload.h"
#include "support/TestUtil.h"
#include "support/WebTestUtil.h"
#include "webpage/FileStore.h"

using namespace httpserver;
using testutil::TempDir;

namespace {

const char* const kToken = "the-show-token";

struct Answer {
    int status;
    std::string body;
};

// One request with Content-Length (a Host the access control takes).
Answer request(uint16_t port, const std::string& method, const std::string& target, const std::string& body,
               const std::map<std::string, std::string>& headers = {}) {
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& h : headers) head += h.first + ": " + h.second + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::string out = webtest::roundTrip(port, head + body);
    return {webtest::statusOf(out), webtest::bodyOf(out)};
}

std::string sha(const std::string& data) {
    Sha256 h;
    h.update(data.data(), data.size());
    return h.hex();
}

TEST(CopySignature, TheTextBindsEveryPartAndTheHeaderParsesStrictly) {
    std::map<std::string, std::string> args{
        {"sha256", std::string(64, 'a')}, {"size", "10"}, {"offset", "0"}};
    std::string body(64, 'b');
    const std::string n = "0123456789abcdef";
    std::string base =
        CopySignature::Sign(kToken, "POST", "/ui/api/files/sequences/a.lseq", args, body, 1000, "id", n);
    // Each part changes the signature.
    auto other = args;
    other["offset"] = "1";
    for (const std::string& s :
         {CopySignature::Sign(kToken, "PUT", "/ui/api/files/sequences/a.lseq", args, body, 1000, "id", n),
          CopySignature::Sign(kToken, "POST", "/ui/api/files/sequences/b.lseq", args, body, 1000, "id", n),
          CopySignature::Sign(kToken, "POST", "/ui/api/files/sequences/a.lseq", other, body, 1000, "id", n),
          CopySignature::Sign(kToken, "POST", "/ui/api/files/sequences/a.lseq", args, std::string(64, 'c'),
                              1000, "id", n),
          CopySignature::Sign(kToken, "POST", "/ui/api/files/sequences/a.lseq", args, body, 1001, "id", n),
          CopySignature::Sign(kToken, "POST", "/ui/api/files/sequences/a.lseq", args, body, 1000, "id2", n),
          CopySignature::Sign("another", "POST", "/ui/api/files/sequences/a.lseq", args, body, 1000, "id",
                              n)})
        EXPECT_NE(base.substr(base.find("s=")), s.substr(s.find("s=")));
    // The nonce too; and without one given, two signatures of one request differ.
    EXPECT_NE(base, CopySignature::Sign(kToken, "POST", "/ui/api/files/sequences/a.lseq", args, body, 1000,
                                        "id", "fedcba9876543210"));
    EXPECT_NE(CopySignature::Sign(kToken, "POST", "/x", args, body, 1000, "id"),
              CopySignature::Sign(kToken, "POST", "/x", args, body, 1000, "id"));
    // Length prefixes: moving a character from one part to the next is another text.
    EXPECT_NE(CopySignature::Text("POST", "/a", {}, "b", 1, n, "x"),
              CopySignature::Text("POST", "/a", {}, "", 1, n, "bx"));
    EXPECT_EQ(std::string::npos, base.find(kToken));

    CopySignature::Parsed p;
    ASSERT_TRUE(CopySignature::Parse(base, p));
    EXPECT_EQ(1000, p.time);
    EXPECT_EQ(body, p.bodySha256);
    std::string mac = base.substr(base.find("s=") + 2);
    EXPECT_EQ(n, p.nonce);
    EXPECT_TRUE(CopySignature::Parse("s=" + mac + ";b=" + body + "; n=" + n + "; t=5", p));
    for (const std::string& bad :
         {std::string(""), "t=1; n=" + n + "; b=" + body, "t=1; b=" + body + "; s=" + mac,
          "t=1; n=" + n + "; b=" + body + "; s=" + mac + "; t=2",
          "t=-1; n=" + n + "; b=" + body + "; s=" + mac, "t=1; n=" + n + "; b=xyz; s=" + mac,
          "t=1; n=12; b=" + body + "; s=" + mac, "t=1; n=" + n + "; b=" + body + "; s=" + mac + "; x=1",
          std::string(400, 't')})
        EXPECT_FALSE(CopySignature::Parse(bad, p)) << bad;
}

TEST(CopySignature, TheVerifierRefusesReplaysStaleTimesAndOtherBoards) {
    int64_t now = 50000;
    CopySignature::Verifier v("board-a", [&] { return now; });
    std::map<std::string, std::string> args{{"sha256", std::string(64, 'a')}};
    std::string body(64, 'b'), got, why;
    auto sign = [&](int64_t t, const std::string& id) {
        return CopySignature::Sign(kToken, "POST", "/ui/api/files/x/y", args, body, t, id);
    };
    auto signNonce = [&](int64_t t, const std::string& nonce) {
        return CopySignature::Sign(kToken, "POST", "/ui/api/files/x/y", args, body, t, "board-a", nonce);
    };
    std::string good = signNonce(now, "00000000000000aa");
    EXPECT_TRUE(v.Check(kToken, "POST", "/ui/api/files/x/y", args, good, got, why)) << why;
    EXPECT_EQ(body, got);
    EXPECT_FALSE(v.Check(kToken, "POST", "/ui/api/files/x/y", args, good, got, why));
    EXPECT_NE(std::string::npos, why.find("replay"));
    // The same request signed again (another nonce) is another request.
    EXPECT_TRUE(
        v.Check(kToken, "POST", "/ui/api/files/x/y", args, signNonce(now, "00000000000000bb"), got, why));
    EXPECT_FALSE(v.Check(kToken, "POST", "/ui/api/files/x/y", args, sign(now - 61, "board-a"), got, why));
    EXPECT_NE(std::string::npos, why.find("clock"));
    EXPECT_FALSE(v.Check(kToken, "POST", "/ui/api/files/x/y", args, sign(now + 61, "board-a"), got, why));
    EXPECT_FALSE(v.Check(kToken, "POST", "/ui/api/files/x/y", args, sign(now, "board-b"), got, why));
    EXPECT_NE(std::string::npos, why.find("does not match"));
    EXPECT_FALSE(v.Check("", "POST", "/ui/api/files/x/y", args, sign(now + 1, "board-a"), got, why));
    // Within the window on either side of the board's clock.
    EXPECT_TRUE(v.Check(kToken, "POST", "/ui/api/files/x/y", args, sign(now - 59, "board-a"), got, why))
        << why;
    EXPECT_TRUE(v.Check(kToken, "POST", "/ui/api/files/x/y", args, sign(now + 59, "board-a"), got, why))
        << why;
    EXPECT_EQ(std::string::npos, why.find(kToken));
}

// A board with a token, its access control checking signatures as the
// daemon's does.
struct SignedBoard {
    TempDir media, source;
    FileHashCache hashes;
    CopySignature::Verifier verifier;
    ResumableUploads uploads{media.path(), hashes, nullptr};
    FileStore store{media.path()};
    AccessControl access{[] { return std::string(kToken); }, [] { return std::chrono::steady_clock::now(); }};
    webserver ws{create_webserver(0).bind_address("127.0.0.1").max_threads(3)};

    SignedBoard() {
        store.setResumableUploads([this](const http_request& req, const std::string& folder,
                                         const std::string& name, uint64_t limit, uint64_t reserve,
                                         std::unique_ptr<upload_sink>& sink) {
            return uploads.Open(req, folder, name, limit, reserve, sink);
        });
        access.setSigned(
            {[](const http_request& req) { return !req.get_header(CopySignature::kHeader).empty(); },
             [this](const http_request& req, const std::string& token, std::string& why) {
                 return ResumableUploads::CheckSigned(verifier, req, token, why);
             }});
        ws.set_guard([this](const http_request& req) { return access.Check(req); });
        ws.register_resource("/ui/api/files", &store, true);
        ws.start();
        testutil::makeDir(media.sub("sequences"));
    }
    ~SignedBoard() { ws.stop(); }

    RemoteLink::Upload upload(const std::string& data, uint64_t offset = 0) {
        testutil::writeFile(source.sub("show.lseq"), data);
        RemoteLink::Upload u;
        u.folder = "sequences";
        u.name = "show.lseq";
        u.localPath = source.sub("show.lseq");
        u.sha256 = sha(data);
        u.size = data.size();
        u.offset = offset;
        u.sign = true;
        u.copyId = verifier.CopyId();
        return u;
    }
    RemoteLink::Reply send(const RemoteLink::Upload& u, const std::string& token = kToken) {
        RemoteLink link("127.0.0.1", token, ws.get_bound_port());
        return link.Send(u, [](uint64_t) { return true; });
    }
    bool stored() { return FileExists(media.sub("sequences/show.lseq")); }
};

TEST(SignedUpload, OnlyARightSignatureStoresAndTheTokenNeverTravels) {
    SignedBoard b;
    std::string data(3u << 20, 'x');
    // Another token, another board's id, no signature at all: refused, nothing kept.
    RemoteLink::Upload u = b.upload(data);
    EXPECT_EQ(401, b.send(u, "a-wrong-token").status);
    u.copyId = "another-board";
    EXPECT_EQ(401, b.send(u).status);
    u = b.upload(data);
    u.sign = false;
    EXPECT_EQ(401, b.send(u).status);
    EXPECT_FALSE(b.stored());
    EXPECT_TRUE(b.uploads.Parts().empty());

    // A first half, then the rest signed over its own bytes.
    u = b.upload(data);
    u.size = data.size();
    RemoteLink::Reply r;
    {
        // Only the first half arrives (the sender stops): the part keeps it.
        RemoteLink link("127.0.0.1", kToken, b.ws.get_bound_port());
        r = link.Send(u, [](uint64_t sent) { return sent < (1u << 20); });
    }
    EXPECT_TRUE(webtest::waitFor(
        [&] {
            auto parts = b.uploads.Parts();
            return parts.size() == 1 && !parts[0].receiving && parts[0].bytes > 0;
        },
        20000));
    u.offset = b.uploads.Parts().empty() ? 0 : b.uploads.Parts()[0].bytes;
    r = b.send(u);
    EXPECT_EQ(200, r.status) << r.Why();
    EXPECT_TRUE(data == testutil::readFile(b.media.sub("sequences/show.lseq")));
}

TEST(SignedUpload, ABodyOtherThanTheSignedOneIsDropped) {
    SignedBoard b;
    std::string data(5000, 'y');
    // The signature covers the body's hash: a request whose body was swapped
    // on the way (same length, same headers) keeps nothing.
    std::map<std::string, std::string> args{{"sha256", sha(data)}, {"size", "5000"}, {"offset", "0"}};
    std::string header = CopySignature::Sign(kToken, "POST", "/ui/api/files/sequences/show.lseq", args,
                                             sha(data), b.verifier.Now(), b.verifier.CopyId());
    std::string path = "/ui/api/files/sequences/show.lseq?sha256=" + sha(data) + "&size=5000&offset=0";
    auto reply = request(b.ws.get_bound_port(), "POST", path, std::string(5000, 'z'),
                         {{CopySignature::kHeader, header}});
    EXPECT_EQ(400, reply.status) << reply.body;
    EXPECT_FALSE(b.stored());
    for (const auto& p : b.uploads.Parts()) EXPECT_EQ(0u, p.bytes);
    // The right body under a fresh signature is stored.
    header = CopySignature::Sign(kToken, "POST", "/ui/api/files/sequences/show.lseq", args, sha(data),
                                 b.verifier.Now() + 1, b.verifier.CopyId());
    reply = request(b.ws.get_bound_port(), "POST", path, data, {{CopySignature::kHeader, header}});
    EXPECT_EQ(200, reply.status) << reply.body;
    // The very same request again (a replay) is refused.
    reply = request(b.ws.get_bound_port(), "POST", path, data, {{CopySignature::kHeader, header}});
    EXPECT_EQ(401, reply.status) << reply.body;
    // A signature is no key to anything but an upload.
    std::string other = CopySignature::Sign(kToken, "DELETE", "/ui/api/files/sequences/show.lseq", {},
                                            sha(""), b.verifier.Now(), b.verifier.CopyId());
    reply = request(b.ws.get_bound_port(), "DELETE", "/ui/api/files/sequences/show.lseq", "",
                    {{CopySignature::kHeader, other}});
    EXPECT_EQ(401, reply.status) << reply.body;
    EXPECT_TRUE(b.stored());
}

TEST(UploadParts, MadeUpPartsAreListedRemovableAndTheOldestGoFirst) {
    SignedBoard b;
    // Unsigned uploads, as a board without a token takes them.
    b.access.setSigned({});
    AccessControl open{[] { return std::string(); }, [] { return std::chrono::steady_clock::now(); }};
    b.ws.set_guard([&](const http_request& req) { return open.Check(req); });
    b.uploads.SetBudget([] { return uint64_t(180000); });
    auto part = [&](const std::string& name, int seed) {
        // Half of a 100 KB file whose hash nobody will ever match.
        std::string hash = sha(name + std::to_string(seed));
        std::string path = "/ui/api/files/sequences/" + name + "?sha256=" + hash + "&size=100000&offset=0";
        auto r = request(b.ws.get_bound_port(), "POST", path, std::string(50000, char('a' + seed)));
        EXPECT_EQ(202, r.status) << r.body;
        // The server lets go of the request's sink just after the answer.
        EXPECT_TRUE(webtest::waitFor(
            [&] {
                for (const auto& p : b.uploads.Parts())
                    if (p.receiving) return false;
                return true;
            },
            20000));
    };
    part("one.lseq", 1);
    part("two.lseq", 2);
    Json::Value list = b.uploads.PartsJson();
    ASSERT_EQ(2u, list["parts"].size());
    EXPECT_EQ(100000u, list["bytes"].asUInt64());
    EXPECT_EQ("one.lseq", list["parts"][0]["name"].asString());
    EXPECT_EQ(100000u, list["parts"][0]["size"].asUInt64());
    // A third whole file (100 KB to come) does not fit beside the two parts: the oldest goes.
    part("three.lseq", 3);
    std::vector<std::string> names;
    for (const auto& p : b.uploads.Parts()) names.push_back(p.name);
    EXPECT_EQ((std::vector<std::string>{"two.lseq", "three.lseq"}), names);
    // Larger than the whole budget: refused before a byte is kept.
    auto r = request(b.ws.get_bound_port(), "POST",
                     "/ui/api/files/sequences/big.lseq?sha256=" + sha("big") + "&size=200000&offset=0",
                     std::string(10, 'b'));
    EXPECT_EQ(507, r.status) << r.body;
    std::string why;
    EXPECT_EQ(1, b.uploads.Remove("sequences", b.uploads.Parts()[0].key, why));
    EXPECT_EQ(1, b.uploads.Remove("", "", why));
    EXPECT_TRUE(b.uploads.Parts().empty());
    EXPECT_TRUE(testutil::listDir(b.media.sub("sequences")).empty());
}

}  // namespace
