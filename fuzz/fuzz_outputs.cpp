// Bytes that reach the channel outputs from outside: an Art-Net datagram
// arriving at the board's port 6454 (the poll-reply parser, then the node
// table it feeds), a channel remap document (parsed, checked and applied to
// a small buffer), the settings of the SPI pixel and serial DMX outputs
// (parsed, then a frame encoded) and bytes a DMX widget answers with.
// Byte 0 of the input picks which; no socket or device is opened.
#include <json/json.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "channeloutput/ArtNetNodes.h"
#include "channeloutput/ArtNetPacket.h"
#include "channeloutput/ChannelRemaps.h"
#include "channeloutput/EnttecProFraming.h"
#include "channeloutput/PixelEncoding.h"
#include "channeloutput/SPIPixelOutput.h"
#include "channeloutput/SerialDMXOutput.h"

namespace {

// Every output object of a configuration document through both parsers; a
// pixel string they accept is encoded from a buffer holding its channels.
void directOutputs(const Json::Value& doc) {
    const Json::Value& list = doc.isObject() ? doc["channelOutputs"] : doc;
    for (Json::ArrayIndex i = 0; list.isArray() && i < list.size() && i < 16; i++) {
        SerialDMXOutput::Config d;
        std::string why;
        if (SerialDMXOutput::ParseConfig(list[i], d, why) &&
            (d.count < 1 || d.count > 512 || SerialDMXOutput::RawFrameIntervalNS(d.count) <= 0))
            __builtin_trap();
        SPIPixelOutput::Config c;
        if (!SPIPixelOutput::ParseConfig(list[i], c, why)) continue;
        PixelEncoding enc(c.pixels);
        if (enc.ChannelCount() > (1u << 16)) continue;
        std::vector<uint8_t> channels(enc.ChannelCount(), 0xA5), out;
        enc.Encode(channels.data(), out);
        if (out.size() != enc.FrameBytes()) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (fuzz::MediaDir(), true);
    (void)ready;
    if (size < 1) return 0;
    if (data[0] & 1) {
        ArtNetPacket::PollReply r;
        if (!ArtNetPacket::ParsePollReply(data + 1, size - 1, r)) return 0;
        ArtNetNodes nodes;
        nodes.OnReply(r, 0);
        for (int p : r.outputPorts)
            if (p < 0 || p > ARTNET_MAX_PORT_ADDRESS || nodes.Subscribers(p).empty()) __builtin_trap();
        nodes.Expire(ArtNetNodes::FORGET_AFTER_MS);
        if (nodes.NodeCount() != 0) __builtin_trap();
        return 0;
    }
    if (data[0] % 8 == 4) {
        EnttecProFraming::Parser parser;
        std::vector<EnttecProFraming::Parser::Message> got;
        parser.Feed(data + 1, size - 1, got);
        for (const auto& m : got) {
            if (m.data.size() > EnttecProFraming::MAX_DATA) __builtin_trap();
            EnttecProFraming::SerialNumberText(m.data);
        }
        return 0;
    }
    Json::Value doc;
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    const char* text = reinterpret_cast<const char*>(data + 1);
    if (!reader->parse(text, text + size - 1, &doc, &errs)) return 0;
    if (data[0] % 8 == 2) {
        directOutputs(doc);
        return 0;
    }
    const uint32_t channels = 4096;
    ChannelRemaps set(channels);
    std::string error;
    if (!set.Load(doc, error)) return 0;
    std::vector<uint8_t> buf(channels, 1);
    set.Apply(buf.data());  // every remap kept must stay inside the buffer
    return 0;
}
