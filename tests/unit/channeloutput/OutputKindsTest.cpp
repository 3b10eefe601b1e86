// The table of output kinds against what reads it: the page's description
// (www/ui/outputs.json) names the same kinds and its examples and defaults
// pass the daemon's check; a type in no row is refused as unknown; and the
// channels the check says an output sends are those the loaded output
// reports.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "ChannelOutTestUtil.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/ChannelOutputs.h"
#include "channeloutput/OutputKinds.h"
#include "common.h"

namespace {

std::string problemText(const std::vector<ConfigProblem>& problems, bool warnings = false) {
    std::string s;
    for (const auto& p : problems)
        if (p.warning == warnings) s += p.path + ": " + p.message + "\n";
    return s;
}

std::vector<ConfigProblem> checkOne(const Json::Value& output) {
    Json::Value doc;
    doc["channelOutputs"].append(output);
    return CheckChannelOutputs(doc);
}

}  // namespace

TEST(OutputKindsTest, ThePagesDescriptionNamesTheTablesKindsAndItsValuesPassTheCheck) {
    Json::Value desc = LoadJsonFromFile(std::string(LYRD_SOURCE_DIR) + "/www/ui/outputs.json");
    ASSERT_TRUE(desc["kinds"].isArray());
    const auto& kinds = OutputKinds();
    ASSERT_EQ(desc["kinds"].size(), kinds.size()) << "a kind in one of them only";
    for (Json::ArrayIndex i = 0; i < desc["kinds"].size(); i++) {
        const Json::Value& kind = desc["kinds"][i];
        std::string type = kind["type"].asString();
        std::vector<std::string> names;
        for (const auto& n : kind["names"]) names.push_back(n.asString());
        EXPECT_EQ(names, kinds[i].names) << type;
        EXPECT_EQ(type, kinds[i].names[0]) << "the page writes the first name";
        EXPECT_EQ(FindOutputKind(type), &kinds[i]);

        // Its example, then every field at its default, then each required
        // field left out.
        Json::Value example = kind["example"];
        EXPECT_EQ(problemText(checkOne(example)), "") << type;
        Json::Value defaults = example;
        for (const auto& f : kind["fields"])
            if (f.isMember("default")) defaults[f["key"].asString()] = f["default"];
        EXPECT_EQ(problemText(checkOne(defaults)), "") << type << " with its defaults";
        for (const auto& f : kind["fields"]) {
            if (!f["required"].asBool()) continue;
            Json::Value without = example;
            without.removeMember(f["key"].asString());
            EXPECT_NE(problemText(checkOne(without)), "") << type << " without " << f["key"].asString();
        }
        if (kind["universes"].asBool()) {
            Json::Value row = example["universes"][0];
            for (const auto& f : desc["universeFields"]) {
                if (f.isMember("kinds") && !f["kinds"].isNull()) {
                    bool mine = false;
                    for (const auto& k : f["kinds"]) mine |= k.asString() == type;
                    if (!mine) continue;
                }
                if (f.isMember("default") && f["key"].asString() != "id")
                    row[f["key"].asString()] = f["default"];
            }
            Json::Value withRow = example;
            withRow["universes"][0] = row;
            EXPECT_EQ(problemText(checkOne(withRow)), "") << type << " with a universe of defaults";
        }
    }
}

TEST(OutputKindsTest, ATypeInNoRowIsRefusedAsUnknown) {
    for (const char* type : {"kinet", ""}) {
        Json::Value o = LoadJsonFromString(
            R"({"enabled": 1, "universes": [{"active": 1, "id": 1, "startChannel": 1, "channelCount": 512}]})");
        if (*type) o["type"] = type;
        auto problems = checkOne(o);
        ASSERT_EQ(problems.size(), 1u) << problemText(problems);
        EXPECT_EQ(problems[0].path, "/channelOutputs/0/type");
        EXPECT_EQ(problems[0].message, std::string("unknown output type '") + type +
                                           "' (E1.31, Art-Net, DDP, spi-pixels or serial-dmx)");
    }
    EXPECT_NE(FindOutputKind("E1.31"), nullptr) << "any case";
}

// The check and the loaded output work the channels out with one function:
// repeated universes, an inactive one, a DDP range, the device outputs.
TEST(OutputKindsTest, TheCheckAndTheLoadedOutputSendTheSameChannels) {
    ASSERT_TRUE(cotest::EnterPrivateNetwork());
    const char* outputs[] = {
        R"({"type": "e1.31", "universes": [
            {"id": 1, "startChannel": 1, "channelCount": 100, "address": "127.0.0.1", "universeCount": 3},
            {"active": 0, "id": 9, "startChannel": 5000, "channelCount": 10},
            {"id": 20, "startChannel": 2001, "channelCount": 512}]})",
        R"({"type": "ddp", "address": "127.0.0.1", "startChannel": 11, "channelCount": 3000})",
        // Device outputs: a device that is not there yet is waited for.
        R"({"type": "spi-pixels", "device": "/dev/lyrd-test-no-spi", "protocol": "ws2801",
            "startChannel": 7, "pixelCount": 3})",
        R"({"type": "serial-dmx", "device": "/dev/lyrd-test-no-tty", "protocol": "uart",
            "startChannel": 100, "channelCount": 24})",
    };
    for (const char* text : outputs) {
        Json::Value o = LoadJsonFromString(text);
        const OutputKind* kind = FindOutputKind(o["type"].asString());
        ASSERT_NE(kind, nullptr);
        OutputRanges fromCheck;
        for (const auto& r : kind->ranges(o, "/x"))
            fromCheck.push_back({int(r.first + 1), int(r.end - r.first)});
        std::unique_ptr<ChannelOutput> out = kind->make();
        ASSERT_TRUE(out->Init(o)) << text;
        OutputRanges loaded;
        out->GetRanges(loaded, true);
        EXPECT_EQ(loaded.toString(), fromCheck.toString()) << text;
        EXPECT_NE(loaded.toString(), "");
    }
    Json::Value e131 = LoadJsonFromString(outputs[0]);
    std::unique_ptr<ChannelOutput> out = FindOutputKind("e1.31")->make();
    ASSERT_TRUE(out->Init(e131));
    OutputRanges span;
    out->GetRanges(span, false);
    EXPECT_EQ(span.toString(), "1-2512");
    EXPECT_EQ(out->MaxChannel(), 2512u);
}

// Overlaps are said once a pair of outputs, on the later output in the
// file even when it starts on lower channels, with the span of channels
// they share and the first channel left free; ranges that only touch are
// no overlap.
TEST(OutputKindsTest, AnOverlapIsSaidOnTheLaterOutputOncePerPair) {
    auto at = [](uint64_t first, uint64_t end, unsigned output, const char* what) {
        return PlacedRange{{first, end, "/x", what}, output};
    };
    std::vector<ChannelOverlap> o = ChannelOverlaps({
        at(510, 1020, 0, "E1.31 universe 2"), at(0, 510, 0, "E1.31 universe 1"),
        at(1020, 1530, 1, "Art-Net port address 1"),  // touches, no overlap
        at(300, 600, 2, "DDP output to 10.0.0.9"),    // over both universes of output 1
        at(1500, 1510, 2, "never mind"),              // and output 2's too
        at(2000, 2100, 3, "E1.31 universe 9"), at(2050, 2060, 3, "E1.31 universe 10"),  // its own universes
    });
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o[0].output, 2u);
    EXPECT_EQ(o[0].message,
              "Channels 301-600 are also sent by output 1 (E1.31 universe 1). The first channel no output "
              "sends is 2101.");
    EXPECT_EQ(o[1].output, 2u);
    EXPECT_EQ(o[1].message.rfind("Channels 1501-1510 are also sent by output 2 (Art-Net port address 1).", 0),
              0u);
    EXPECT_EQ(o[2].output, 3u);
    EXPECT_EQ(o[2].message.rfind("Channels 2051-2060 are also sent by this output's E1.31 universe 9.", 0),
              0u);
    EXPECT_TRUE(ChannelOverlaps({at(0, 510, 0, "a"), at(510, 1020, 1, "b")}).empty());

    // The page's rule refuses what the loader's rule only warns about.
    Json::Value doc = LoadJsonFromString(R"({"channelOutputs": [
        {"type": "ddp", "address": "127.0.0.1", "startChannel": 1, "channelCount": 510},
        {"type": "ddp", "address": "127.0.0.2", "startChannel": 500, "channelCount": 510}]})");
    auto warned = CheckChannelOutputs(doc);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_TRUE(warned[0].warning);
    auto refused = CheckChannelOutputs(doc, OverlapRule::Refuse);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_FALSE(refused[0].warning);
    EXPECT_EQ(refused[0].path, "/channelOutputs/1/allowOverlap");
    doc["channelOutputs"][1]["allowOverlap"] = true;
    EXPECT_FALSE(HasConfigErrors(CheckChannelOutputs(doc, OverlapRule::Refuse)));
}
