#include "channeloutput/EnttecProFraming.h"

#include <algorithm>

std::vector<uint8_t> EnttecProFraming::Message(uint8_t label, const uint8_t* data, size_t length) {
    std::vector<uint8_t> m;
    m.reserve(length + 5);
    m.push_back(START);
    m.push_back(label);
    m.push_back(uint8_t(length & 0xFF));
    m.push_back(uint8_t(length >> 8));
    if (length) m.insert(m.end(), data, data + length);
    m.push_back(END);
    return m;
}

void EnttecProFraming::DMXMessage(const uint8_t* slots, size_t count, std::vector<uint8_t>& out) {
    count = std::min(count, MAX_SLOTS);
    size_t sent = std::max(count, MIN_SLOTS);
    size_t length = sent + 1;  // the start code
    out.assign(sent + 6, 0);
    out[0] = START;
    out[1] = LABEL_SEND_DMX;
    out[2] = uint8_t(length & 0xFF);
    out[3] = uint8_t(length >> 8);
    out[4] = 0;  // DMX start code
    if (count) std::copy(slots, slots + count, out.begin() + 5);
    out.back() = END;
}

std::string EnttecProFraming::SerialNumberText(const std::vector<uint8_t>& data) {
    if (data.size() != 4) return "";
    std::string s;
    for (int i = 3; i >= 0; i--) {
        int hi = data[i] >> 4, lo = data[i] & 0xF;
        if (hi > 9 || lo > 9) return "";
        s += char('0' + hi);
        s += char('0' + lo);
    }
    return s;
}

void EnttecProFraming::Parser::Feed(const uint8_t* bytes, size_t n, std::vector<Message>& out) {
    pending.insert(pending.end(), bytes, bytes + n);
    size_t at = 0;
    while (true) {
        while (at < pending.size() && pending[at] != START) at++;
        if (pending.size() - at < 4) break;
        size_t length = pending[at + 2] | size_t(pending[at + 3]) << 8;
        if (length > MAX_DATA) {
            at++;  // not a message start after all
            continue;
        }
        if (pending.size() - at < length + 5) break;
        if (pending[at + 4 + length] != END) {
            at++;
            continue;
        }
        out.push_back({pending[at + 1],
                       std::vector<uint8_t>(pending.begin() + at + 4, pending.begin() + at + 4 + length)});
        at += length + 5;
    }
    pending.erase(pending.begin(), pending.begin() + at);
}
