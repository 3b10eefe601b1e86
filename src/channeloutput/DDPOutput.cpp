#include "channeloutput/DDPOutput.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "channeloutput/ChannelOutputThread.h"
#include "channeloutput/OutputConfig.h"
#include "channeloutput/Sequence.h"
#include "channeloutput/UdpBatch.h"
#include "platform/Logging.h"

DDPOutput::DDPOutput() : clock(ChannelOutputMonotonicNS) {}

DDPOutput::~DDPOutput() {}

void DDPOutput::BuildHeader(uint8_t* h, uint32_t offset, uint16_t length, bool push, uint8_t dataType) {
    h[0] = DDP_FLAG_VERSION_1 | (push ? DDP_FLAG_PUSH : 0);
    h[1] = 0;  // sequence
    h[2] = dataType;
    h[3] = DDP_ID_DEFAULT;
    h[4] = uint8_t(offset >> 24);
    h[5] = uint8_t(offset >> 16);
    h[6] = uint8_t(offset >> 8);
    h[7] = uint8_t(offset);
    h[8] = uint8_t(length >> 8);
    h[9] = uint8_t(length);
}

std::vector<std::pair<uint32_t, uint32_t>> DDPOutput::Chunks(uint32_t bytes, uint32_t maxPerPacket) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    if (maxPerPacket == 0) return out;
    for (uint32_t off = 0; off < bytes; off += maxPerPacket)
        out.push_back({off, std::min(maxPerPacket, bytes - off)});
    return out;
}

std::string DDPOutput::ReadConfig(const Json::Value& config, int& first, int& n, int& dataType,
                                  struct in_addr& ip, std::string& key) {
    std::string address = OutputConfig::Text(config, "address");
    first = OutputConfig::Int(config, "startChannel", 1);
    n = OutputConfig::Int(config, "channelCount", 0);
    dataType = OutputConfig::Int(config, "dataType", DDP_TYPE_RGB8);
    if (address.empty()) return key = "address", "no \"address\"";
    if (!OutputConfig::ResolveIPv4(address, ip))
        return key = "address", "can not resolve address '" + address + "'";
    if (first < 1) return key = "startChannel", "startChannel below 1";
    if (n < 1) return key = "channelCount", "channelCount below 1";
    if (uint64_t(first) - 1 + uint64_t(n) > LYRD_MAX_CHANNELS)
        return key = "channelCount", "channels beyond the buffer";
    if (dataType < 0 || dataType > 255) return key = "dataType", "dataType out of 0-255";
    return "";
}

bool DDPOutput::Init(const Json::Value& config) {
    int first = 0, n = 0, dataType = 0;
    struct in_addr ip {};
    std::string key;
    std::string why = ReadConfig(config, first, n, dataType, ip, key);
    if (!why.empty()) {
        LogErr(VB_CHANNELOUT, "DDP output (start %d, count %d): %s; skipped\n", first, n, why.c_str());
        return false;
    }
    start = uint32_t(first - 1);
    count = uint32_t(n);
    SetRanges(Ranges(config, ""));
    dest.sin_family = AF_INET;
    dest.sin_port = htons(DDP_PORT);
    dest.sin_addr = ip;

    chunks = Chunks(count);
    int link = links.Add(dest, "DDP");
    links.Describe(link, "channels " + std::to_string(first) + "-" + std::to_string(first + n - 1));
    if (!links.Open(std::max<size_t>(2 * (count + chunks.size() * (DDP_HEADER_LEN + 64)), size_t(1) << 20))) {
        LogErr(VB_CHANNELOUT, "DDP output: can not create socket: %s\n", strerror(errno));
        return false;
    }

    headers.assign(chunks.size(), {});
    msgs.assign(chunks.size(), {});
    iovs.assign(chunks.size() * 2, {});
    for (size_t i = 0; i < chunks.size(); i++) {
        BuildHeader(headers[i].data(), chunks[i].first, uint16_t(chunks[i].second), i + 1 == chunks.size(),
                    uint8_t(dataType));
        iovs[2 * i] = {headers[i].data(), DDP_HEADER_LEN};
        iovs[2 * i + 1] = {nullptr, chunks[i].second};
        msgs[i].msg_hdr.msg_name = &dest;
        msgs[i].msg_hdr.msg_namelen = sizeof(dest);
        msgs[i].msg_hdr.msg_iov = &iovs[2 * i];
        msgs[i].msg_hdr.msg_iovlen = 2;
    }
    msgLink.assign(chunks.size(), link);
    LogInfo(VB_CHANNELOUT, "DDP output to %s: channels %u-%u in %d packets\n",
            OutputConfig::Text(config, "address").c_str(), start + 1, start + count, int(chunks.size()));
    return true;
}

int DDPOutput::SendData(const uint8_t* channels) {
    sequence = NextSequence(sequence);
    for (size_t i = 0; i < chunks.size(); i++) {
        headers[i][1] = sequence;
        iovs[2 * i + 1].iov_base = const_cast<uint8_t*>(channels + start + chunks[i].first);
    }
    return links.Send(msgs, msgLink, clock(), [this](size_t, int err) {
        if (errorCount++ % 1000 == 0) LogWarn(VB_CHANNELOUT, "DDP send failed: %s\n", strerror(err));
    });
}

void DDPOutput::Check(const Json::Value& o, const std::string& at, std::vector<ConfigProblem>& out) {
    OutputConfig::CheckNumbers(o, {"startChannel", "channelCount", "dataType"}, at, out);
    int first = 0, n = 0, dataType = 0;
    struct in_addr ip {};
    std::string key;
    std::string why = ReadConfig(o, first, n, dataType, ip, key);
    if (!why.empty()) out.push_back({JsonPointer(at, key), why, false});
}

std::vector<SentRange> DDPOutput::Ranges(const Json::Value& o, const std::string& at) {
    int first = OutputConfig::Int(o, "startChannel", 1), n = OutputConfig::Int(o, "channelCount", 0);
    if (first < 1 || n < 1 || uint64_t(first) - 1 + uint64_t(n) > LYRD_MAX_CHANNELS) return {};
    return {{uint64_t(first) - 1, uint64_t(first) - 1 + uint64_t(n), at,
             "DDP output to " + OutputConfig::Text(o, "address")}};
}
