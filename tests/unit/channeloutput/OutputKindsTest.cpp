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
// repeated universes, an inactive one, a DDP range.
TEST(OutputKindsTest, TheCheckAndTheLoadedOutputSendTheSameChannels) {
    ASSERT_TRUE(cotest::EnterPrivateNetwork());
    const char* outputs[] = {
        R"({"type": "e1.31", "universes": [
            {"id": 1, "startChannel": 1, "channelCount": 100, "address": "127.0.0.1", "universeCount": 3},
            {"active": 0, "id": 9, "startChannel": 5000, "channelCount": 10},
            {"id": 20, "startChannel": 2001, "channelCount": 512}]})",
        R"({"type": "ddp", "address": "127.0.0.1", "startChannel": 11, "channelCount": 3000})",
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
