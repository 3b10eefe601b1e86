// Messages of the Enttec DMX USB Pro widget API (and its compatibles):
//
//   0x7E, label, data length LSB, MSB, data..., 0xE7
//
// Label 6 sends a DMX frame: start code 0 then the slots (24 to 512; fewer
// are padded with zeros, as the widget refuses shorter frames).  Label 10
// asks for the widget's serial number and is answered with 4 data bytes:
// the number in BCD, least significant byte first.
//
// Threading: stateless functions; a Parser belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class EnttecProFraming {
public:
    static constexpr uint8_t START = 0x7E;
    static constexpr uint8_t END = 0xE7;
    static constexpr uint8_t LABEL_SEND_DMX = 6;
    static constexpr uint8_t LABEL_SERIAL_NUMBER = 10;
    static constexpr size_t MIN_SLOTS = 24;
    static constexpr size_t MAX_SLOTS = 512;
    // Longest data a widget message carries (a received DMX frame + status).
    static constexpr size_t MAX_DATA = 600;

    // One message of `label` carrying `data`.
    static std::vector<uint8_t> Message(uint8_t label, const uint8_t* data, size_t length);
    // The label 6 message of `count` slots (at most 512 taken) into `out`.
    static void DMXMessage(const uint8_t* slots, size_t count, std::vector<uint8_t>& out);
    // The 8-digit text of a label 10 answer; "" unless it is 4 BCD bytes.
    static std::string SerialNumberText(const std::vector<uint8_t>& data);

    // Finds whole messages in bytes read from a widget, skipping what is not
    // one (noise before a 0x7E, a length beyond MAX_DATA, a missing 0xE7).
    class Parser {
    public:
        struct Message {
            uint8_t label;
            std::vector<uint8_t> data;
        };
        // Takes more bytes; appends every message they complete to `out`.
        void Feed(const uint8_t* bytes, size_t n, std::vector<Message>& out);

    private:
        std::vector<uint8_t> pending;
    };
};
