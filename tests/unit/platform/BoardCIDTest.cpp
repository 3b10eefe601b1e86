// The board's own sACN CID: random, kept whole in the media folder across
// restarts, replaced when a copy of the card is heard; and the public form
// of the system ID that never gives the machine ID away.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "common.h"
#include "platform/BoardCID.h"

namespace {

class BoardCIDTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lyrd-cid-XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/board-cid";
        BoardCID::SetPathForTests(path);
    }
    void TearDown() override {
        BoardCID::SetPathForTests("");
        EXPECT_EQ(0, system(("rm -rf " + dir).c_str()));
    }
    std::string dir, path;
};

TEST_F(BoardCIDTest, TextFormRoundTripsAndRefusesAnythingElse) {
    BoardCID::CID c{};
    ASSERT_TRUE(BoardCID::Parse("0123ABCD-4567-89ab-cdef-0011223344FF", c));
    EXPECT_EQ(0x01, c[0]);
    EXPECT_EQ(0xFF, c[15]);
    EXPECT_EQ("0123abcd-4567-89ab-cdef-0011223344ff", BoardCID::Format(c));
    for (const char* bad : {"", "0123abcd456789abcdef0011223344ff", "0123abcd-4567-89ab-cdef-0011223344f",
                            "0123abcd-4567-89ab-cdef-0011223344fg", "{0123abcd-4567-89ab-cdef-0011223344f}",
                            "00000000-0000-0000-0000-000000000000"})
        EXPECT_FALSE(BoardCID::Parse(bad, c)) << bad;
    BoardCID::CID a = BoardCID::Random(), b = BoardCID::Random();
    EXPECT_NE(a, b);
    EXPECT_EQ(0x40, a[6] & 0xF0) << "version 4";
    EXPECT_EQ(0x80, a[8] & 0xC0) << "RFC 4122 variant";
}

TEST_F(BoardCIDTest, MadeAtFirstUseKeptAcrossRestartsAndRenewedWhenACloneIsHeard) {
    BoardCID::CID first = BoardCID::Get();
    EXPECT_EQ(first, BoardCID::Get());
    EXPECT_EQ(BoardCID::Format(first) + "\n", GetFileContents(path));
    BoardCID::SetPathForTests(path);  // a restart: read from the file
    EXPECT_EQ(first, BoardCID::Get());

    // A card copied after its first start: both boards read the same file.
    // Hearing it from another address makes a new one, saved whole.
    uint32_t generation = BoardCID::Generation();
    BoardCID::CID renewed = BoardCID::Renew("sent by 10.0.0.2");
    EXPECT_NE(first, renewed);
    EXPECT_EQ(renewed, BoardCID::Get());
    EXPECT_EQ(generation + 1, BoardCID::Generation());
    EXPECT_EQ(BoardCID::Format(renewed) + "\n", GetFileContents(path));
    BoardCID::SetPathForTests(path);
    EXPECT_EQ(renewed, BoardCID::Get()) << "the new one survives a restart";

    // A damaged file is replaced, not used.
    PutFileContents(path, "not a uuid\n");
    BoardCID::SetPathForTests(path);
    BoardCID::CID fresh = BoardCID::Get();
    EXPECT_NE(renewed, fresh);
    EXPECT_EQ(BoardCID::Format(fresh) + "\n", GetFileContents(path));
}

TEST_F(BoardCIDTest, PublicIdIsStableAndDoesNotGiveTheMachineIdAway) {
    const std::string machine = "4c4c4544004a3610804cb4c04f4e3332";
    std::string id = BoardCID::PublicId(machine);
    EXPECT_EQ(id, BoardCID::PublicId(machine));
    EXPECT_NE(id, BoardCID::PublicId("4c4c4544004a3610804cb4c04f4e3333"));
    BoardCID::CID c{};
    EXPECT_TRUE(BoardCID::Parse(id, c)) << id;
    std::string digits;
    for (char ch : id)
        if (ch != '-') digits += ch;
    EXPECT_EQ(std::string::npos, digits.find(machine.substr(0, 8)));
    EXPECT_NE(machine, digits);
}

}  // namespace
