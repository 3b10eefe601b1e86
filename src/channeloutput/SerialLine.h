// The serial line settings DMX needs, kept apart from everything else
// because they use the kernel's termios2 (any baud rate, through BOTHER),
// whose header clashes with the C library's <termios.h>.
//
//   DMX512: 250,000 baud, 8 data bits, no parity, 2 stop bits; a frame
//   starts with a break (line low, >= 92 us) and a mark after break
//   (line high, >= 12 us).
//
// Threading: stateless; each call works on the descriptor it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class SerialLine {
public:
    static constexpr int DMX_BAUD = 250000;

    // Raw 8N2 at `baud` (no echo, no translation, no flow control, receiver
    // on); false with the reason when the driver refuses it.
    static bool SetRaw(int fd, int baud, std::string& why);
    // How long a break and its mark lasted, from the ioctl that started
    // each to the call that ended it (ns).
    struct BreakTiming {
        int64_t breakNS = 0;
        int64_t markNS = 0;
    };
    // Holds a break for breakUS, then the mark for markUS.  False with the
    // reason when the driver refuses to send one.
    static bool SendBreak(int fd, int breakUS, int markUS, BreakTiming& took, std::string& why);
    // Bytes written but not yet sent by the driver (0 when it can not tell).
    static size_t PendingOutput(int fd);
    // Waits (up to maxUS) until the driver holds no bytes still to send.
    static void WaitUntilSent(int fd, int maxUS);
    // Drops what was received but not read.
    static void FlushInput(int fd);
};
