// What the players tell the other boards of a show: the seam between the
// sequence and media players (channeloutput/, mediaoutput/, the playlist
// entries) and the sync subsystem that sends it.  The sync subsystem calls
// into the players (a remote follows its master), so the players must not
// call it back by name: the daemon's sync front registers itself here once,
// as its object is made, and the players send through syncSender().
//
// Threading: SetSyncSender is called before any player runs; syncSender() is
// read from any thread (an atomic pointer).  The senders run on whatever
// thread plays, as the sync front's own contract allows.
#pragma once

#include <string>

class SyncSender {
public:
    virtual ~SyncSender() = default;

    // Whether this board sends sync packets (it is a master with sync on).
    virtual bool IsSendingSync() const = 0;

    virtual void SendSeqOpenPacket(const std::string& filename) = 0;
    virtual void SendSeqSyncStartPacket(const std::string& filename) = 0;
    virtual void SendSeqSyncStopPacket(const std::string& filename) = 0;
    // urgent: the master's timeline has just moved (it re-anchored on its
    // media), so the remotes get this position now rather than at the next
    // paced frame.
    virtual void SendSeqSyncPacket(const std::string& filename, int frames, float seconds,
                                   bool urgent = false) = 0;
    virtual void SendMediaOpenPacket(const std::string& filename) = 0;
    virtual void SendMediaSyncStartPacket(const std::string& filename) = 0;
    virtual void SendMediaSyncStopPacket(const std::string& filename) = 0;
    virtual void SendMediaSyncPacket(const std::string& filename, float seconds) = 0;
    virtual void SendBlankingDataPacket() = 0;
};

// The registered sender, or null when none is (unit tests without the sync
// front): then nothing is sent.
SyncSender* syncSender();
void SetSyncSender(SyncSender* sender);
