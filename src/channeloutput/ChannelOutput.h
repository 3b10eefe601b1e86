// Base of every channel output kind: built from its JSON object in
// "config/co-universes.json", then handed the composed channel buffer once
// per frame.
//
// Threading: Init and destruction on the main thread; SendData on the output
// thread; Stop and StopExcept on either, under the output thread's frame
// lock (WithOutputFrameLocked), so they may read the channels SendData was
// last given; the channel-outputs layer serialises them.
#pragma once

#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "channeloutput/ChannelOutputs.h"
#include "channeloutput/OutputKinds.h"

class ChannelOutput {
public:
    virtual ~ChannelOutput() {}
    // False (with a log line) when the configuration is unusable.
    virtual bool Init(const Json::Value& config) = 0;
    // channels: LYRD_MAX_CHANNELS bytes, channel 1 at index 0.  Returns the
    // number of packets (or writes) made.
    virtual int SendData(const uint8_t* channels) = 0;
    // Appends the (1-based start, count) ranges this output sends: one per
    // universe (precise), or one from its first channel to its last.
    void GetRanges(OutputRanges& out, bool precise) const {
        if (sends.empty()) return;
        if (precise) {
            for (const auto& r : sends) out.push_back({int(r.first + 1), int(r.end - r.first)});
            return;
        }
        uint64_t lo = sends[0].first, hi = 0;
        for (const auto& r : sends) {
            lo = std::min(lo, r.first);
            hi = std::max(hi, r.end);
        }
        out.push_back({int(lo + 1), int(hi - lo)});
    }
    // Highest channel (1-based) this output sends.
    uint32_t MaxChannel() const {
        uint64_t hi = 0;
        for (const auto& r : sends) hi = std::max(hi, r.end);
        return uint32_t(hi);
    }
    // Output is switched off (or the daemon stops): a protocol that can tell
    // its receivers the stream ends does so now, so they take over from a
    // backup at once instead of waiting out their timeout.  SendData starts
    // the stream again.
    virtual void Stop() {}
    // The streams this output sends, as keys another output of the same
    // kind would name them by ("e1.31 5 239.255.0.5"); none by default.
    virtual void Streams(std::set<std::string>& out) const { (void)out; }
    // Stop, but the streams in `kept` go on in a newly loaded output: they
    // are left to it.  Afterwards this output ends nothing more.
    virtual void StopExcept(const std::set<std::string>& kept) {
        (void)kept;
        Stop();
    }
    virtual std::string TypeName() const = 0;
    // What the output tells of itself for status pages (its device, whether
    // it is open, a widget's serial number); null when it has nothing to add.
    virtual Json::Value Info() const { return Json::Value(); }

protected:
    // Init says which channels it sends: its kind's Ranges of the
    // configuration it read, the same the editor's check reports.
    void SetRanges(std::vector<SentRange> r) { sends = std::move(r); }

private:
    std::vector<SentRange> sends;
};
