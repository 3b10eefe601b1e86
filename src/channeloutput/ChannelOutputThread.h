// The channel-output thread: once per frame, at absolute deadlines on the
// monotonic clock (clock_nanosleep, so work time never adds to the period),
// it takes the sequence player's frame (or the blank/bridge data), lets the
// overlays and the channel tester draw over it and sends it to every enabled
// output.  It stops itself when nothing needs output: no sequence, no active
// overlay, no tester, no bridge data and "alwaysTransmit" off; it sends the
// final state before stopping, then ends the outputs' streams (E1.31
// Stream_Terminated).  A frame that holds for longer than about a second is
// sent again every 900 ms (E1.31's keep-alive).  It runs at real-time
// priority where the service may (then waking 200 us early and waiting out
// the rest on the processor), with its memory locked (MemoryLock.h), and
// allocates nothing per frame.
//
// Threading: every function may be called from any thread.  Start and Stop
// are serialised; the thread never holds the control lock while it works.
#pragma once

#include <cstdint>
#include <functional>

int ChannelOutputThreadIsRunning();
void StartChannelOutputThread();
void StopChannelOutputThread();
// Composes and sends one frame now from the calling thread.
void ForceChannelOutputNow();
// Runs fn under the lock frames are composed and sent under, so fn may read
// the frame the outputs last sent (their stream's end repeats it).
void WithOutputFrameLocked(const std::function<void()>& fn);

// Media is about to start from 0: the playing sequence restarts its clock.
void ResetChannelOutputFrameNumber();
// Media-led timing: the media clock reports its position; the frame shown
// follows it.
void CalculateNewChannelOutputDelay(float mediaPosition);

// Remote side: the master's timeline position (frames, may be fractional)
// for the sequence player, as it stood at `atNS` (ChannelOutputMonotonicNS;
// 0: now); toldFrames of it is a move the master tells of (see
// Sequence::UpdateMasterPosition).
void ResetMasterPosition();
void UpdateMasterPosition(double position, int64_t atNS = 0, double toldFrames = 0.0);

// The clock every position reference and deadline is taken from (ns).
int64_t ChannelOutputMonotonicNS();

// Sets what "alwaysTransmit" asks for (InitializeChannelOutputs reads the setting).
void SetChannelOutputAlwaysTransmit(bool on);

// Figures for status pages, tests and benchmarks; lateness is frame start
// against its deadline.
struct ChannelOutputStats {
    uint64_t framesSent = 0;
    uint64_t framesSkipped = 0;  // deadlines passed without their frame
    uint64_t framesLate = 0;     // sent more than half a period after their deadline
    int64_t maxLatenessNS = 0;
    int64_t lastLatenessNS = 0;
    int64_t lastTurnNS = 0;  // ChannelOutputMonotonicNS() of the thread's latest turn, 0 before any
};
ChannelOutputStats GetChannelOutputStats();
void ResetChannelOutputStats();
// Test and benchmark seam: called with each frame's lateness (ns) on the
// output thread.  nullptr removes it.
void SetChannelOutputLatenessHook(void (*hook)(int64_t latenessNS));
