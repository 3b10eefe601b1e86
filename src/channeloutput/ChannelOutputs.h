// The channel outputs: loaded from the media directory's
// "config/co-universes.json" and fed one composed frame at a time.
//
//   {"channelOutputs": [{"type": "universes", "enabled": 1, "interface": "",
//     "universes": [{"active": 1, "id": 1, "startChannel": 1,
//                    "channelCount": 512, "address": "", "priority": 100,
//                    "universeCount": 1, "description": ""}]}]}
//
// "type" names the output's kind, a row of the table in OutputKinds.h;
// docs/outputs.md describes each kind's keys.
// A bad output or universe is logged and skipped; the others still load.
//
// Threading: InitializeChannelOutputs/CloseChannelOutputs on the main
// thread; SendChannelData from the output thread (and ForceChannelOutputNow);
// Enable/Disable and the queries from any thread.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "channeloutput/OutputKinds.h"
#include "common.h"

// (start channel 1-based, channel count) pairs; also usable as its text,
// "1-512,513-1024" (ranges joined with ",").
class OutputRanges : public std::vector<std::pair<int, int>> {
public:
    std::string toString() const;
    operator std::string() const { return toString(); }
};

// Loads the file (again: the outputs in use are replaced at once; a universe
// the new file no longer sends ends its stream) and the channel remaps.
// Returns the number of outputs loaded.
int InitializeChannelOutputs();
// How a check judges two outputs sending the same channels.  Warn: loads as
// written (the daemon's loader, a backup being restored).  Refuse: an error
// unless the output that repeats them says "allowOverlap": true (the page's
// save, where a mistyped start channel is caught before it is stored).
enum class OverlapRule { Warn, Refuse };
// What loading this "co-universes.json" document would leave out or replace
// by a default (errors), and channels or universes sent twice (warnings, or
// errors as `rule` says), each at its JSON pointer; an overlap is at
// /channelOutputs/N/allowOverlap of the later output, in a sentence without
// pointers.  Host names in addresses are resolved.
std::vector<ConfigProblem> CheckChannelOutputs(const Json::Value& root, OverlapRule rule = OverlapRule::Warn);

// One range an output sends, with the output's index in the file.
struct PlacedRange {
    SentRange range;
    unsigned output = 0;
};
// Two outputs (or two universes of one) sending the same channels: which
// output says it (the later in the file) and the plain sentence it says.
struct ChannelOverlap {
    unsigned output = 0;
    std::string message;
};
// Pure: every pair of outputs whose ranges meet, one sentence a pair.
std::vector<ChannelOverlap> ChannelOverlaps(std::vector<PlacedRange> sent);
// Ends every output's stream (see DisableChannelOutput) and closes them.
void CloseChannelOutputs();
// Ends every output's stream (E1.31: three Stream_Terminated packets a
// universe) without switching output off: the output thread, going idle,
// calls it holding its frame lock (WithOutputFrameLocked); a later frame
// starts the streams again.
void EndChannelOutputStreams();
// precise: one pair per run of contiguous active universes; otherwise one
// pair per output spanning its first to last channel.
OutputRanges GetOutputRanges(bool precise);

// What the outputs that have something to tell say of themselves (devices
// and their state), one object each.
Json::Value GetChannelOutputInfo();

void EnableChannelOutput();
// Stops sending; outputs that can say their stream ends (E1.31) say so.
void DisableChannelOutput();
bool ChannelOutputEnabled();

// Highest channel (1-based) any output sends; 0 with no outputs.
uint32_t GetChannelOutputMaxChannel();
// Sends `channels` (LYRD_MAX_CHANNELS bytes, channel 1 at index 0) to every
// enabled output.  Returns the number of packets sent.
int SendChannelData(const uint8_t* channels);

// Frames each loaded output was given, and how many of them left late (the
// output thread marks its frames late or not).  Read without taking the
// outputs' lock: the output thread never waits on a reader.
struct ChannelOutputCount {
    int index = 0;  // position in co-universes.json's list of enabled outputs
    std::string type;
    uint64_t frames = 0, late = 0;
};
std::vector<ChannelOutputCount> GetChannelOutputCounts();
// The output thread says whether the frame it sends now is late.
void SetChannelOutputFrameLate(bool late);
