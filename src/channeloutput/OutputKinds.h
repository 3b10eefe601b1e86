// The kinds of channel output, one row each: the "type" names an output of
// "config/co-universes.json" is written with, how the daemon makes one, how
// the editor's check reads one and which channels it sends.  The daemon's
// loader (InitializeChannelOutputs) and the page's check
// (CheckChannelOutputs) both read this table, and an output's GetRanges
// comes from its kind's `ranges`, so what the check says an output sends is
// what it sends.  The page's fields for each kind are described in
// www/ui/outputs.json, which a unit test holds against this table.
//
// A new kind: its own files (the output, with its static Check and Ranges),
// a row in OutputKinds.cpp, a kind in www/ui/outputs.json, a section of
// docs/outputs.md and its test.
//
// Threading: the table is built once, on first use, and never changes.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common.h"

class ChannelOutput;

// Channels [first, end) (0-based) that one universe or output sends, with
// where it is configured (a JSON pointer) and what it is, for messages.
struct SentRange {
    uint64_t first = 0, end = 0;
    std::string path, what;
};

struct OutputKind {
    std::string label;               // for people: "E1.31"
    std::vector<std::string> names;  // "type" values, lower case; the first is the one the page writes
    std::unique_ptr<ChannelOutput> (*make)();
    // What Init would leave out or replace by a default in one output
    // object at `at` (errors), and what it would do twice (warnings).
    void (*check)(const Json::Value& o, const std::string& at, std::vector<ConfigProblem>& out);
    // The channels the output sends: one range per universe, or its one.
    std::vector<SentRange> (*ranges)(const Json::Value& o, const std::string& at);
};

const std::vector<OutputKind>& OutputKinds();
// The kind a "type" names (any case); nullptr when none does.
const OutputKind* FindOutputKind(const std::string& type);
// The kinds' labels for a message: "E1.31, Art-Net, DDP, ... or serial-dmx".
std::string OutputKindLabels();
