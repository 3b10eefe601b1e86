// The receiving side: drain the socket in batches, drop stale sync, count
// per source, check and dispatch; a remote follows the master through the
// sequence player and the media output.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <chrono>
#include <cmath>

#include "Lockstep.h"
#include "common.h"
#include "platform/Logging.h"
#include "settings.h"

// A flood must not keep the main loop here: after this many batches (96
// datagrams) the rest waits for the next readable event, which the loop
// sees at once, after it has served the player in between.  Rejected junk
// costs a log line each, so 64 batches of it held the loop for 10-20 ms.
static constexpr int MAX_BATCHES_PER_CALL = 8;

static in_addr localAddressOf(msghdr& h) {
    in_addr local = {};
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof(info));
            return info.ipi_spec_dst;
        }
    }
    return local;  // 0.0.0.0 when the kernel gave no packet information
}

static int64_t nanoseconds(const timespec& t) {
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The wall clock and the monotonic clock read at one instant, as near as we
// can: the monotonic reads bracket the wall read, and a bracket widened by
// preemption is read again, so a busy board does not shift every arrival.
static void clocksNow(int64_t& wallNS, int64_t& monoNS) {
    for (int attempt = 0;; attempt++) {
        timespec m1, w, m2;
        clock_gettime(CLOCK_MONOTONIC, &m1);
        clock_gettime(CLOCK_REALTIME, &w);
        clock_gettime(CLOCK_MONOTONIC, &m2);
        wallNS = nanoseconds(w);
        monoNS = nanoseconds(m1) + (nanoseconds(m2) - nanoseconds(m1)) / 2;
        if (nanoseconds(m2) - nanoseconds(m1) < 50000 || attempt == 3) return;
    }
}

// The kernel's receive time (wall clock) as CLOCK_MONOTONIC ns, through the
// two clocks read together for the batch; 0 when the kernel gave none.  A
// time in the future or over 10 s old (a wall clock step) counts as unknown.
static int64_t arrivalOf(msghdr& h, int64_t wallNow, int64_t monoNow) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec t;
            memcpy(&t, CMSG_DATA(c), sizeof(t));
            int64_t age = wallNow - nanoseconds(t);
            return age >= 0 && age < 10000000000LL ? monoNow - age : 0;
        }
    }
    return 0;
}

// How long ago (ns) a datagram that arrived at `arrivalNS` came; 0 unknown.
static int64_t sinceNS(int64_t arrivalNS) {
    if (arrivalNS == 0) return 0;
    timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    return std::max<int64_t>(0, nanoseconds(mono) - arrivalNS);
}

void Lockstep::ProcessControlPacket(bool pingOnly) {
    LogExcess(VB_SYNC, "ProcessControlPacket()\n");
    if (receiveSock < 0) return;
    std::vector<Datagram> batch;
    batch.reserve(RECV_SLOTS);
    for (int round = 0; round < MAX_BATCHES_PER_CALL; round++) {
        for (int i = 0; i < RECV_SLOTS; i++) {
            recvMessages[i].msg_hdr.msg_namelen = sizeof(recvSources[i]);
            recvMessages[i].msg_hdr.msg_controllen = sizeof(recvControl[i]);
            recvMessages[i].msg_len = 0;
        }
        int count = recvmmsg(receiveSock, recvMessages, RECV_SLOTS, MSG_DONTWAIT, nullptr);
        if (count <= 0) break;
        int64_t wallNS, monoNS;
        clocksNow(wallNS, monoNS);
        batch.clear();
        for (int i = 0; i < count; i++) {
            Datagram d;
            d.data = recvBuffers[i];
            d.len = static_cast<int>(recvMessages[i].msg_len);
            if (d.len > 0) d.data[std::min(d.len, LOCKSTEP_MAX_PACKET)] = 0;
            memcpy(&d.source, recvSources[i], sizeof(d.source));
            d.local = localAddressOf(recvMessages[i].msg_hdr);
            d.arrivalNS = arrivalOf(recvMessages[i].msg_hdr, wallNS, monoNS);
            batch.push_back(d);
        }
        LogExcess(VB_SYNC, "ProcessControlPacket msgcnt: %d\n", count);
        ProcessBatch(batch, pingOnly);
    }
}

// A later sync datagram of the same batch with the same action and file type
// makes this one stale.
static bool isStaleSync(const std::vector<Lockstep::Datagram>& batch, size_t i) {
    const Lockstep::Datagram& d = batch[i];
    if (d.len < 9 || d.data[4] != static_cast<uint8_t>(ControlPacketType::Sync)) return false;
    for (size_t j = i + 1; j < batch.size(); j++) {
        const Lockstep::Datagram& later = batch[j];
        if (later.len < 9) continue;
        if (later.data[4] == d.data[4] && later.data[7] == d.data[7] && later.data[8] == d.data[8])
            return true;
    }
    return false;
}

void Lockstep::ProcessBatch(std::vector<Datagram>& batch, bool pingOnly) {
    bool remote = getLyrmode() == REMOTE_MODE;
    for (size_t i = 0; i < batch.size(); i++) {
        Datagram& d = batch[i];
        if (d.len <= 0) {
            LogErr(VB_SYNC, "Error: recvmsg failed: %s\n", strerror(errno));
            continue;
        }
        if (d.data[0] == 0xCC || d.data[0] == 0x55) {
            target().ProcessTamrinPacket(receiveSock, d.source, d.local, d.data, d.len);
            continue;
        }
        if (d.len < LOCKSTEP_HEADER_LEN) {
            LogErr(VB_SYNC, "Error: Received control packet too short\n");
            HexDump("Received data:", d.data, d.len, VB_SYNC);
            continue;
        }
        if (isStaleSync(batch, i)) {
            LogExcess(VB_SYNC, "Skipping sync packet %d/%d\n", static_cast<int>(i),
                      static_cast<int>(batch.size()));
            continue;
        }
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &d.source.sin_addr, text, sizeof(text));
        std::string source(text);
        // Only a datagram of the protocol earns a statistics record: anything
        // else sent to the port would otherwise grow the table per sender.
        if (!CheckMagic(d.data, d.len)) {
            LogErr(VB_SYNC, "Error: Invalid Received Control Packet, missing 'LYRD' header\n");
            HexDump("Received data:", d.data, d.len, VB_SYNC);
            continue;
        }
        std::shared_ptr<LockstepStats> record;
        if (systems.IsLocalAddress(source)) {
            record = std::make_shared<LockstepStats>(source, "");
        } else {
            record = stats.Touch(
                source, [&] { return systems.RemoteHostName(source); }, Now());
        }
        if (!CheckLength(d.data, d.len)) {
            LogErr(VB_SYNC, "Error: Expected %d data bytes, received %d\n", GetExtraDataLen(d.data),
                   d.len - LOCKSTEP_HEADER_LEN);
            HexDump("Received data:", d.data, d.len, VB_SYNC);
            continue;
        }
        if (WillLog(LOG_EXCESS, VB_SYNC))
            HexDump("Received Lockstep packet with contents:", d.data, d.len, VB_SYNC);

        ControlPkt* pkt = reinterpret_cast<ControlPkt*>(d.data);
        ControlPacketType type = static_cast<ControlPacketType>(pkt->pktType);
        if (pingOnly) {
            if (type == ControlPacketType::Ping) ProcessPingPacket(pkt, d.len, source, record.get());
            continue;
        }
        switch (type) {
            case ControlPacketType::Command:
                ProcessCommandPacket(pkt, d.len, record.get());
                break;
            case ControlPacketType::Sync:
                if (remote) ProcessSyncPacket(pkt, d.len, record.get(), d.arrivalNS);
                break;
            case ControlPacketType::Blank:
                if (remote) {
                    record->pktBlank++;
                    target().SendBlankingData();
                }
                break;
            case ControlPacketType::Ping:
                ProcessPingPacket(pkt, d.len, source, record.get());
                break;
            case ControlPacketType::Plugin:
                ProcessPluginPacket(pkt, d.len, record.get());
                break;
            case ControlPacketType::LyrCommand:
                ProcessLyrCommandPacket(pkt, d.len, record.get());
                break;
            default:
                break;
        }
    }
}

void Lockstep::rejectPacket(const char* message, const uint8_t* data, int len, LockstepStats* record) {
    LogErr(VB_SYNC, "%s", message);
    HexDump("Received data:", data, len, VB_SYNC);
    if (record) record->pktError++;
}

std::string Lockstep::GetMasterAddress() {
    std::lock_guard<std::mutex> l(masterLock);
    return masterAddress;
}

void Lockstep::ProcessSyncPacket(ControlPkt* pkt, int len, LockstepStats* record, int64_t arrivalNS) {
    const uint8_t* data = reinterpret_cast<const uint8_t*>(pkt);
    SyncPacketInfo sync;
    if (!ParseSyncPacket(data, len, sync)) {
        rejectPacket("Error: Invalid length of received sync packet\n", data, len, record);
        return;
    }
    {
        std::lock_guard<std::mutex> l(masterLock);
        masterAddress = record ? record->sourceIP : "";
    }
    noteSyncArrival(record ? record->sourceIP : "");
    LogDebug(
        VB_SYNC,
        "ProcessSyncPacket()   filename: %s    type: %d   filetype: %d   frameNumber: %d   secondsElapsed: "
        "%0.2f\n",
        sync.filename.c_str(), sync.action, sync.fileType, sync.frame, sync.seconds);
    const char* name = sync.filename.c_str();
    float seconds = std::max(0.0f, sync.seconds - remoteOffset);
    if (!std::isfinite(seconds)) seconds = 0;
    LockstepStats dummy("", "");
    LockstepStats& s = record ? *record : dummy;
    if (sync.fileType == static_cast<uint8_t>(SyncFileType::Sequence)) {
        switch (static_cast<SyncAction>(sync.action)) {
            case SyncAction::Start:
                StartSyncedSequence(name), s.pktSyncSeqStart++;
                break;
            case SyncAction::Stop:
                StopSyncedSequence(name), s.pktSyncSeqStop++;
                break;
            case SyncAction::Sync:
                SyncSyncedSequence(name, sync.frame, seconds, arrivalNS,
                                   ToldMoveFrames(sync.frame, sync.seconds, target().FrameIntervalMs())),
                    s.pktSyncSeqSync++;
                break;
            case SyncAction::Open:
                OpenSyncedSequence(name), s.pktSyncSeqOpen++;
                break;
            default:
                break;
        }
    } else if (sync.fileType == static_cast<uint8_t>(SyncFileType::Media)) {
        switch (static_cast<SyncAction>(sync.action)) {
            case SyncAction::Start:
                StartSyncedMedia(name), s.pktSyncMedStart++;
                break;
            case SyncAction::Stop:
                StopSyncedMedia(name), s.pktSyncMedStop++;
                break;
            case SyncAction::Sync:
                // The media has played on since the packet came: compare with that.
                SyncSyncedMedia(name, sync.frame, seconds + sinceNS(arrivalNS) / 1e9f), s.pktSyncMedSync++;
                break;
            case SyncAction::Open:
                OpenSyncedMedia(name), s.pktSyncMedOpen++;
                break;
            default:
                break;
        }
    }
}

// When a remote hears its master again (first packet since it started, or
// the first after a silence), the show builder reading the log learns when
// it could follow again; the rejoin itself is the next few frames.
static constexpr int64_t SYNC_SILENCE_MS = 2000;

void Lockstep::noteSyncArrival(const std::string& source) {
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    int64_t last = lastSyncAtMS.exchange(now);
    if (last == 0) {
        LogInfo(VB_SYNC, "Sync from %s: following it\n", source.c_str());
    } else if (now - last >= SYNC_SILENCE_MS) {
        LogInfo(VB_SYNC, "Sync from %s again after %.1f s without\n", source.c_str(), (now - last) / 1000.0);
    }
}

void Lockstep::ProcessCommandPacket(ControlPkt* pkt, int len, LockstepStats* record) {
    LogDebug(VB_SYNC, "ProcessCommandPacket()\n");
    const uint8_t* data = reinterpret_cast<const uint8_t*>(pkt);
    std::string command;
    if (!ParseCommandPacket(data, len, command)) {
        rejectPacket("Error: Invalid length of received command packet\n", data, len, record);
        return;
    }
    if (record) record->pktCommand++;
    target().RunTextCommand(command);
}

void Lockstep::ProcessPluginPacket(ControlPkt* pkt, int len, LockstepStats* record) {
    LogDebug(VB_SYNC, "ProcessPluginPacket()\n");
    const uint8_t* data = reinterpret_cast<const uint8_t*>(pkt);
    std::string name;
    const uint8_t* payload = nullptr;
    int payloadLen = 0;
    if (!ParsePluginPacket(data, len, name, payload, payloadLen)) {
        rejectPacket("Error: Invalid plugin packet, name is not terminated\n", data, len, record);
        return;
    }
    target().PluginData(name, payload, payloadLen);
    if (record) record->pktPlugin++;
}

void Lockstep::ProcessLyrCommandPacket(ControlPkt* pkt, int len, LockstepStats* record) {
    const uint8_t* data = reinterpret_cast<const uint8_t*>(pkt);
    LyrCommandInfo cmd;
    if (!ParseLyrCommandPacket(data, len, cmd)) {
        rejectPacket("Error: Invalid command packet, it ends inside its fields\n", data, len, record);
        return;
    }
    if (!cmd.hosts.empty() && !MyHostMatches(cmd.hosts, localHostName, systems.LocalSystems())) return;
    if (record) record->pktLyrCommand++;
    target().RunCommand(cmd.command, cmd.args);
}

// ---- applying sync ----

void Lockstep::OpenSyncedSequence(const char* filename) {
    LogDebug(VB_SYNC, "OpenSyncedSequence(%s)\n", filename);
    target().ResetMasterPosition();
    target().OpenSequence(filename);
}

void Lockstep::StartSyncedSequence(const char* filename) {
    LogDebug(VB_SYNC, "StartSyncedSequence(%s)\n", filename);
    target().ResetMasterPosition();
    if (!target().IsSequenceRunning(filename)) target().StartSequence(filename, 0);
}

void Lockstep::StopSyncedSequence(const char* filename) {
    LogDebug(VB_SYNC, "StopSyncedSequence(%s)\n", filename);
    target().CloseIfOpen(filename);
}

void Lockstep::SyncSyncedSequence(const char* filename, int frameNumber, float secondsElapsed, int64_t atNS,
                                  double toldFrames) {
    LogExcess(VB_SYNC, "SyncSyncedSequence('%s', %d, %.3f)\n", filename, frameNumber, secondsElapsed);
    LockstepBackend& b = target();
    if (!b.IsSequenceRunning(filename)) {
        // Came up, or lost the start, in the middle of the sequence.
        LogInfo(VB_SYNC, "Joining sequence %s at frame %d\n", filename, frameNumber);
        b.StartSequence(filename, frameNumber);
    }
    if (!b.IsSequenceRunning(filename)) return;
    // The seconds outrank the frame field (a master may play at another
    // frame interval) and keep their fraction: a master tells a move of its
    // timeline in it (ToldMoveFrames).
    double position = frameNumber;
    int interval = b.FrameIntervalMs();
    if (secondsElapsed > 0.0001f && interval > 0) {
        double f = double(secondsElapsed) * 1000.0 / interval;
        if (std::isfinite(f) && f < 2e9) position = f;
    }
    b.UpdateMasterPosition(position, atNS, toldFrames);
}

// A remote set to show the sequences only ("remotePlaysMedia" off) leaves
// the master's media alone.
static bool playsMedia() {
    return getSettingInt("remotePlaysMedia", 1) != 0;
}

static int64_t steadyMS() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The master sends a song's open and start a moment apart; a link that
// reorders (a jittery relay, Wi-Fi) can bring the start first.  The open
// coming second would then close the song the start has just begun, and the
// remote would stay silent for the whole song.  An open of the file a start
// began this short while ago is taken for that open, late.
static constexpr int64_t OVERTAKEN_OPEN_MS = 1000;
// Reports of the previous song arriving within this long after the next
// one's open or start are taken for stragglers.
static constexpr int64_t STRAGGLER_MS = 2000;

void Lockstep::OpenSyncedMedia(const char* filename) {
    LogDebug(VB_SYNC, "OpenSyncedMedia(%s)\n", filename);
    if (!playsMedia()) return;
    LockstepBackend& b = target();
    mediaAnnouncedName = filename;
    mediaAnnouncedAtMS = steadyMS();
    bool overtaken = mediaStartedName == filename && steadyMS() - mediaStartedAtMS < OVERTAKEN_OPEN_MS;
    mediaStartedName.clear();
    if (overtaken && b.MatchesRunningMediaFilename(filename)) {
        LogDebug(VB_SYNC, "Open of media %s came after its start: it plays already\n", filename);
        return;
    }
    if (b.HasMediaOutput()) {
        LogDebug(VB_SYNC, "Start media %s received while playing media %s\n", filename,
                 b.MediaFilename().c_str());
        b.CloseMedia();
    }
    b.OpenMedia(filename);
}

void Lockstep::StartSyncedMedia(const char* filename) {
    LogDebug(VB_SYNC, "StartSyncedMedia(%s)\n", filename);
    if (!playsMedia()) return;
    target().StartMedia(filename);
    mediaStartedName = mediaAnnouncedName = filename;
    mediaStartedAtMS = mediaAnnouncedAtMS = steadyMS();
}

void Lockstep::StopSyncedMedia(const char* filename) {
    LogDebug(VB_SYNC, "StopSyncedMedia(%s)\n", filename);
    LockstepBackend& b = target();
    if (b.HasMediaOutput() && b.MatchesRunningMediaFilename(filename)) {
        LogDebug(VB_SYNC, "Stopping synced media: %s\n", filename);
        b.CloseMedia();
    }
}

void Lockstep::SyncSyncedMedia(const char* filename, int frameNumber, float secondsElapsed) {
    LogExcess(VB_SYNC, "SyncSyncedMedia('%s', %d, %.2f)\n", filename, frameNumber, secondsElapsed);
    if (!playsMedia()) return;
    // The last song's closing report can come after the next song's open
    // and start (a reordering link); taken as it is, it would make this
    // board join the song that has ended and close the one just begun.
    if (mediaAnnouncedName != filename && steadyMS() - mediaAnnouncedAtMS < STRAGGLER_MS) {
        LogDebug(VB_SYNC, "Media position of %s after %s was announced: the last song's, ignored\n", filename,
                 mediaAnnouncedName.c_str());
        return;
    }
    target().UpdateMasterMediaPosition(filename, secondsElapsed);
}

void Lockstep::SyncStopAll() {
    LogDebug(VB_SYNC, "SyncStopAll()\n");
    target().CloseSequence();
    if (target().HasMediaOutput()) target().CloseMedia();
}
