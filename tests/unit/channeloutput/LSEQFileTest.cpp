/*
 * Tests the LSEQ sequence reader and writer: round trips, random-access frame reads, refusal of
 * damaged headers, abandoned writes and recovery of leftover ".tmp" recordings. Each test gets a
 * fresh media directory from the fixture, and every LOG_ERR message is appended to `errors` so a
 * test can check the reason for a refusal. Damaged files are made by copying a good file and
 * patching its little-endian header fields with put16/put32, then calling opens(), which writes
 * the bytes to bad.lseq and reports whether LSEQFile::openLSEQFile accepted them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "ChannelOutTestUtil.h"
#include "channeloutput/LSEQFile.h"
#include "common.h"
#include "platform/Logging.h"

namespace {

class LSEQFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = cotest::MakeMediaDir();
        // The sink captures `this`, so TearDown must clear it before the fixture is destroyed.
        SetLogSink([this](int level, const std::string&, const std::string& msg) {
            if (level == LOG_ERR) errors += msg;
        });
    }
    void TearDown() override {
        SetLogSink(nullptr);
        cotest::RemoveDir(dir);
    }
    std::string path(const std::string& name) { return dir + "/" + name; }
    std::vector<uint8_t> bytesOf(const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    void writeBytes(const std::string& p, const std::vector<uint8_t>& b) {
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(b.data()), b.size());
    }
    // Little-endian, low byte first: v = 0x10001 writes the bytes 01 00 01 00.
    static void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) b[at + i] = (v >> (8 * i)) & 0xFF;
    }
    static void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
        b[at] = v & 0xFF;
        b[at + 1] = v >> 8;
    }
    // A valid 10-frame, 600-channel sequence to damage.
    std::vector<uint8_t> goodFile() {
        // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
        // returning void.
        EXPECT_TRUE(WriteLSEQTestSequence(path("good.lseq"), 600, 10, 25, "song.mp3"));
        return bytesOf(path("good.lseq"));
    }
    bool opens(const std::vector<uint8_t>& b) {
        writeBytes(path("bad.lseq"), b);
        // The unique_ptr closes the file again; only whether it opened matters here.
        std::unique_ptr<LSEQFile> f(LSEQFile::openLSEQFile(path("bad.lseq")));
        return f != nullptr;
    }
    std::string dir;
    std::string errors;
};

TEST_F(LSEQFileTest, RoundTripKeepsHeadersIntervalAndEveryFrame) {
    ASSERT_TRUE(WriteLSEQTestSequence(path("a.lseq"), 1000, 80, 25, "/music/dir/song.mp3"));
    std::unique_ptr<LSEQFile> f(LSEQFile::openLSEQFile(path("a.lseq")));
    ASSERT_TRUE(f);
    EXPECT_EQ(1000u, f->getChannelCount());
    EXPECT_EQ(80u, f->getNumFrames());
    EXPECT_EQ(25, f->getStepTime());
    // 80 frames at 25 ms each gives 2000 ms.
    EXPECT_EQ(2000u, f->getLengthMS());
    EXPECT_EQ("/music/dir/song.mp3", f->getMediaFilename());
    ASSERT_EQ(2u, f->getVariableHeaders().size());
    const auto* mf = f->findVariableHeader("mf");
    ASSERT_TRUE(mf);
    EXPECT_EQ(0, mf->data.back()) << "text headers are stored NUL-terminated";

    std::vector<uint8_t> got(1000), want(1000);
    // The frames are read out of order, so a reader that only works sequentially would fail.
    for (uint32_t frame : {79u, 0u, 41u, 1u}) {  // random access, any order
        ASSERT_TRUE(f->readFrame(frame, got.data(), 1000));
        FillLSEQTestFrame(frame, want.data(), 1000);
        EXPECT_EQ(want, got) << "frame " << frame;
    }
}

TEST_F(LSEQFileTest, ReadFrameZeroFillsBeyondTheFileAndRefusesOutOfRange) {
    ASSERT_TRUE(WriteLSEQTestSequence(path("a.lseq"), 8, 3, 50));
    std::unique_ptr<LSEQFile> f(LSEQFile::openLSEQFile(path("a.lseq")));
    ASSERT_TRUE(f);
    // The buffer is twice the 8 channels and pre-filled with 0xEE, so any byte the read leaves
    // untouched shows up.
    std::vector<uint8_t> buf(16, 0xEE);
    ASSERT_TRUE(f->readFrame(2, buf.data(), 16));
    EXPECT_EQ(2, buf[3]);
    for (int i = 8; i < 16; i++) EXPECT_EQ(0, buf[i]);
    std::fill(buf.begin(), buf.end(), 0xEE);
    // Frames run 0 to 2, so frame 3 fails, and the whole buffer is still zeroed rather than left
    // stale.
    EXPECT_FALSE(f->readFrame(3, buf.data(), 16));
    EXPECT_EQ(std::vector<uint8_t>(16, 0), buf);
    // A short destination takes only what fits.
    uint8_t two[2];
    EXPECT_TRUE(f->readFrame(1, two, 2));
}

TEST_F(LSEQFileTest, FileShrunkAfterOpeningReadsAsZeroInsteadOfCrashing) {
    ASSERT_TRUE(WriteLSEQTestSequence(path("a.lseq"), 512, 20, 25));
    std::unique_ptr<LSEQFile> f(LSEQFile::openLSEQFile(path("a.lseq")));
    ASSERT_TRUE(f);
    // The file is cut to 100 bytes after it was opened and checked, so frame 10 now lies past its
    // end.
    ASSERT_EQ(0, truncate(path("a.lseq").c_str(), 100));
    std::vector<uint8_t> buf(512, 0xEE);
    EXPECT_FALSE(f->readFrame(10, buf.data(), 512));
    EXPECT_EQ(std::vector<uint8_t>(512, 0), buf);
}

// Header offsets patched below: 0 magic, 4 major version, 6 minor version, 8 header size, 12
// channel count, 16 frame count, 20 frame interval, 22 variable header count, 24 length of the
// first variable header.
TEST_F(LSEQFileTest, RefusesDamagedAndHostileFilesWithAReason) {
    std::vector<uint8_t> good = goodFile();
    ASSERT_TRUE(opens(good));

    auto b = good;
    b.resize(b.size() - 1);  // last frame cut short
    EXPECT_FALSE(opens(b));
    EXPECT_NE(std::string::npos, errors.find("truncated")) << errors;

    // 23 bytes is one short of the 24 bytes up to the first variable header.
    EXPECT_FALSE(opens(std::vector<uint8_t>(good.begin(), good.begin() + 23)))
        << "shorter than the fixed header";
    EXPECT_FALSE(opens({}));

    b = good;
    b[0] = 'X';
    EXPECT_FALSE(opens(b)) << "magic";
    b = good;
    put16(b, 4, 2);
    EXPECT_FALSE(opens(b)) << "unknown major version";
    b = good;
    put16(b, 6, 7);
    EXPECT_TRUE(opens(b)) << "a newer minor version is fine";

    b = good;
    put32(b, 8, uint32_t(good.size() + 1));
    EXPECT_FALSE(opens(b)) << "header size past the end of the file";
    b = good;
    put32(b, 8, 10);
    EXPECT_FALSE(opens(b)) << "header size below the fixed header";

    b = good;
    put32(b, 12, 0);
    EXPECT_FALSE(opens(b)) << "no channels";
    b = good;
    put32(b, 12, 0xFFFFFFFF);
    EXPECT_FALSE(opens(b)) << "huge channel count";
    b = good;
    put32(b, 16, 0xFFFFFFFF);
    // 0xFFFFFFFF frames times 600 channels wraps if it is multiplied in 32 bits, which could make
    // the size check pass.
    EXPECT_FALSE(opens(b)) << "huge frame count must not overflow the size check";
    b = good;
    put32(b, 12, 0x10000);
    put32(b, 16, 0x10001);
    // 0x10000 × 0x10001 = 0x100010000, one bit beyond 32.
    EXPECT_FALSE(opens(b)) << "count product beyond 32 bits";

    b = good;
    put16(b, 20, 0);
    EXPECT_FALSE(opens(b)) << "zero frame interval";
    b = good;
    put16(b, 20, 60000);
    EXPECT_FALSE(opens(b)) << "absurd frame interval";

    b = good;
    put16(b, 22, 200);
    EXPECT_FALSE(opens(b)) << "more variable headers than the header holds";
    b = good;
    put16(b, 24, 0xFFFF);
    EXPECT_FALSE(opens(b)) << "variable header longer than the header";
    b = good;
    put16(b, 24, 2);
    EXPECT_FALSE(opens(b)) << "variable header shorter than its own prefix";
}

TEST_F(LSEQFileTest, MissingFilesAndDirectoriesGiveNull) {
    EXPECT_EQ(nullptr, LSEQFile::openLSEQFile(path("nope.lseq")));
    EXPECT_EQ(nullptr, LSEQFile::openLSEQFile(dir));
    // The logged error names the missing file.
    EXPECT_NE(std::string::npos, errors.find("nope.lseq"));
}

TEST_F(LSEQFileTest, TextOfAHeaderWithoutNulStopsAtItsEnd) {
    LSEQWriter w(path("h.lseq"), 4, 25);
    ASSERT_TRUE(w.addVariableHeader("mf", std::vector<uint8_t>{'a', 'b', 'c'}));
    uint8_t frame[4] = {1, 2, 3, 4};
    ASSERT_TRUE(w.addFrame(frame));
    // Headers are refused once a frame has been added.
    EXPECT_FALSE(w.addVariableHeader("xx", std::string("late"))) << "headers only before frames";
    // After that refusal close() fails and leaves no file at the target path.
    ASSERT_FALSE(w.close()) << "a refused header spoils the file";
    EXPECT_FALSE(FileExists(path("h.lseq")));

    LSEQWriter w2(path("h2.lseq"), 4, 25);
    w2.addVariableHeader("mf", std::vector<uint8_t>{'a', 'b', 'c'});
    w2.addFrame(frame);
    ASSERT_TRUE(w2.close());
    // The header "abc" has no NUL, yet it still reads back as exactly "abc".
    std::unique_ptr<LSEQFile> f(LSEQFile::openLSEQFile(path("h2.lseq")));
    ASSERT_TRUE(f);
    EXPECT_EQ("abc", f->getMediaFilename());
}

TEST_F(LSEQFileTest, AbandonedWriteLeavesNoFileAndKeepsTheOldOne) {
    ASSERT_TRUE(WriteLSEQTestSequence(path("s.lseq"), 16, 2, 25));
    auto before = bytesOf(path("s.lseq"));
    {
        // The writer works in "s.lseq.tmp" beside the target; being destroyed without close()
        // discards that file and leaves the old s.lseq as it was.
        LSEQWriter w(path("s.lseq"), 16, 25);
        uint8_t frame[16] = {};
        w.addFrame(frame);
    }  // no close()
    EXPECT_EQ(before, bytesOf(path("s.lseq")));
    EXPECT_FALSE(FileExists(path("s.lseq.tmp")));

    // A writer with zero channels is not ok from the start, and close() then fails.
    LSEQWriter bad(path("z.lseq"), 0, 25);
    EXPECT_FALSE(bad.ok());
    EXPECT_FALSE(bad.close());
}

// What a crash or power cut during a recording leaves: a ".lseq.tmp" whose
// header still says 0 frames, perhaps with a frame cut in half.  The next
// start makes it a playable sequence (beside a take of the same name, not
// over it) or, without a whole frame, removes it.
TEST_F(LSEQFileTest, LeftoversOfACutRecordingAreRecoveredOrRemoved) {
    // Copies the writer's ".tmp" while it is still open, which is what a cut recording leaves
    // behind, and pads it with `extraBytes` bytes of 7 to act as a partial frame; destroying `w`
    // at the end of the lambda then discards its own ".tmp".
    auto unfinished = [&](const std::string& name, uint32_t frames, size_t extraBytes) {
        LSEQWriter w(path("w.lseq"), 600, 25);
        w.addVariableHeader("sp", std::string("test"));
        std::vector<uint8_t> frame(600);
        for (uint32_t f = 0; f < frames; f++) {
            FillLSEQTestFrame(f, frame.data(), 600);
            w.addFrame(frame.data());
        }
        std::vector<uint8_t> b = bytesOf(path("w.lseq.tmp"));
        b.resize(b.size() + extraBytes, 7);
        writeBytes(path(name), b);
    };
    ASSERT_TRUE(WriteLSEQTestSequence(path("show.lseq"), 16, 2, 25));  // the take being replaced
    auto older = bytesOf(path("show.lseq"));
    // 5 whole frames plus 123 stray bytes: recovered as take.lseq with the partial frame dropped.
    unfinished("take.lseq.tmp", 5, 123);
    // show.lseq already exists, so this one is recovered as show-recovered.lseq and the older take
    // is kept.
    unfinished("show.lseq.tmp", 3, 0);
    // 599 bytes is less than one 600-channel frame, so there is no whole frame to keep and the
    // file is removed, as is junk.lseq.tmp.
    unfinished("nothing.lseq.tmp", 0, 599);
    writeBytes(path("junk.lseq.tmp"), {1, 2, 3});

    // Only take and show yield sequences, hence 2.
    EXPECT_EQ(2, LSEQWriter::RecoverLeftovers(dir));
    std::unique_ptr<LSEQFile> take(LSEQFile::openLSEQFile(path("take.lseq")));
    ASSERT_TRUE(take);
    EXPECT_EQ(5u, take->getNumFrames());
    std::vector<uint8_t> frame(600), want(600);
    FillLSEQTestFrame(4, want.data(), 600);
    ASSERT_TRUE(take->readFrame(4, frame.data(), 600));
    EXPECT_EQ(want, frame);
    std::unique_ptr<LSEQFile> recovered(LSEQFile::openLSEQFile(path("show-recovered.lseq")));
    ASSERT_TRUE(recovered);
    EXPECT_EQ(3u, recovered->getNumFrames());
    EXPECT_EQ(older, bytesOf(path("show.lseq")));
    for (const char* gone :
         {"take.lseq.tmp", "show.lseq.tmp", "nothing.lseq.tmp", "junk.lseq.tmp", "nothing.lseq"})
        EXPECT_FALSE(FileExists(path(gone))) << gone;
}

TEST_F(LSEQFileTest, EmptySequenceOpens) {
    ASSERT_TRUE(WriteLSEQTestSequence(path("e.lseq"), 512, 0, 25));
    std::unique_ptr<LSEQFile> f(LSEQFile::openLSEQFile(path("e.lseq")));
    ASSERT_TRUE(f);
    EXPECT_EQ(0u, f->getNumFrames());
    uint8_t buf[4];
    // A sequence with zero frames opens, but no frame index is in range.
    EXPECT_FALSE(f->readFrame(0, buf, 4));
}

}  // namespace
