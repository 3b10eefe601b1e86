#include "channeloutput/Sequence.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "channelinput/Bridge.h"
#include "channeloutput/ChannelOutputThread.h"
#include "channeloutput/ChannelOutputs.h"
#include "channeloutput/LSEQFile.h"
#include "channeloutput/SyncSender.h"
#include "common.h"
#include "health/SyncGauges.h"
#include "platform/Logging.h"
#include "settings.h"

Sequence* sequence = nullptr;

namespace {
const int64_t NS_PER_MS = 1000000;
// Media position reports are ignored this long after a master's position:
// on a remote the master leads, the local media only trims towards it.
const int64_t MASTER_PRECEDENCE_NS = 2000 * NS_PER_MS;
// A reference this close behind the frame already shown is a hold, not a
// jump back.
const int HOLD_FRAMES = 2;
// On a master the media clock's moves of the timeline wait for the next
// frame that has moved this far in all (see heldShiftNS), are applied right
// after it is shown and told in its report, which then goes at once; the
// next URGENT_REPORTS frames are reported too, so a remote that lost the
// report is corrected within 100 ms.  The media clock moves the timeline
// gently (MEDIA_SLEW_RATE, half a millisecond a frame), so one move a frame
// is told while it slews; smaller wobbles of the media clock are not worth a
// packet and stay held.
const int64_t ANNOUNCED_SHIFT_NS = NS_PER_MS / 2;
const int URGENT_REPORTS = 4;
// A remote whose main loop was busy when the start arrived (opening the
// media of the same entry) reads the first positions late and starts behind
// by as much; every frame of the first START_URGENT_REPORTS is therefore
// reported, so it halves that error each frame instead of every fourth.
const int START_URGENT_REPORTS = 16;
// A master's report dated by its arrival can be late (a busy relay, link or
// main loop) but never early.  One that puts the master more than this far
// behind the frame due here, while locked, is taken for a late packet until
// a second one agrees: taken at half, a packet held up 10 ms moved every
// frame after it 5 ms for the next several reports.  The relay-free jitter
// of an arrival is well under it.
const double LATE_REPORT_MS = 2.0;
// How fast the media clock may move the timeline within the slew range, as
// a share of the time passed.  A master's remotes learn of each move only
// from its next frame reports and take half of it per report, so a move of
// a frame within a few media reports (the media's first positions a few
// hundred milliseconds into an entry, its clock stepping back at the end)
// left every remote a frame out of step for several frames.  Moved at 2 %
// (half a millisecond a frame) they follow within a millisecond, and the
// lights stay within the eye's tolerance of the sound meanwhile.
const double MEDIA_SLEW_RATE = 0.02;
// A longer pause between media reports does not earn a larger move.
const int64_t MEDIA_SLEW_MAX_GAP_NS = 50 * NS_PER_MS;
}  // namespace

struct Sequence::Open {
    std::unique_ptr<LSEQFile> file;
    std::string name;  // as the caller named it; reported to lockstep
    std::string path;
    // The arguments it was opened with and the file it opened, to tell
    // whether a sequence opened ahead still is what a later open asks for.
    int requestedFrame = 0;
    int requestedSecond = -1;
    struct stat identity {};
    int startFrame = 0;
    int shown = -1;   // frame output last, -1 before the first
    int stepTo = -1;  // frame a single step asked for while paused
    bool paused = false;
    bool master = false;  // reports to lockstep

    int step() const { return file->getStepTime(); }
    int frames() const { return int(file->getNumFrames()); }
};

Sequence::Sequence() : seqData(LYRD_MAX_CHANNELS, 0) {}

Sequence::~Sequence() {}

bool Sequence::isMaster() {
    return getLyrmode() != REMOTE_MODE && getSettingInt("LockstepEnabled") != 0;
}

std::string Sequence::resolvePath(const std::string& filename) {
    if (filename.empty()) return "";
    std::string folder = getLyrMediaDir("/sequences");
    // Names arrive from the network too (sync packets, commands): nothing
    // may climb out of the folder.  Another board's full path names the
    // file of that name here.
    std::string name = filename;
    if (name[0] == '/' && !startsWith(name, folder + "/")) name = name.substr(name.rfind('/') + 1);
    std::string path = ConfinedPath(folder, name);
    if (path.empty()) LogErr(VB_SEQUENCE, "Refusing sequence name '%s'\n", filename.c_str());
    return path;
}

std::unique_ptr<Sequence::Open> Sequence::openFile(const std::string& filename, int startFrame,
                                                   int startSecond) {
    std::string path = resolvePath(filename);
    if (path.empty()) return nullptr;
    LSEQFile* f = LSEQFile::openLSEQFile(path);
    if (!f) {
        LogErr(VB_SEQUENCE, "Could not open sequence %s\n", filename.c_str());
        return nullptr;
    }
    auto o = std::make_unique<Open>();
    o->file.reset(f);
    o->name = filename;
    o->path = path;
    o->requestedFrame = startFrame;
    o->requestedSecond = startSecond;
    if (stat(path.c_str(), &o->identity) != 0) o->identity = {};
    if (startSecond >= 0) startFrame = int(int64_t(startSecond) * 1000 / f->getStepTime());
    o->startFrame = std::max(0, startFrame);
    LogInfo(VB_SEQUENCE, "Opened sequence %s: %u channels, %u frames of %d ms\n", filename.c_str(),
            f->getChannelCount(), f->getNumFrames(), f->getStepTime());
    return o;
}

static bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::unique_ptr<Sequence::Open> Sequence::takeAhead(const std::string& filename, int startFrame,
                                                    int startSecond) {
    std::unique_ptr<Open> o;
    {
        std::lock_guard<std::mutex> l(lock);
        if (!ahead || ahead->name != filename) return nullptr;
        o = std::move(ahead);
    }
    if (o->requestedFrame != startFrame || o->requestedSecond != startSecond) return nullptr;
    struct stat now;
    if (stat(o->path.c_str(), &now) != 0 || !sameFile(now, o->identity)) {
        LogInfo(VB_SEQUENCE, "Sequence %s changed since it was opened ahead; opening it again\n",
                filename.c_str());
        return nullptr;
    }
    return o;
}

int Sequence::OpenSequenceFileAhead(const std::string& filename, int startFrame, int startSecond) {
    LogDebug(VB_SEQUENCE, "OpenSequenceFileAhead(%s, %d, %d)\n", filename.c_str(), startFrame, startSecond);
    std::unique_ptr<Open> o = openFile(filename, startFrame, startSecond);
    if (!o) return 0;
    // Brings the first frame into the page cache (a cold read from an SD card
    // takes milliseconds the output thread should not spend at the start).
    std::vector<uint8_t> first(std::min<uint32_t>(o->file->getChannelCount(), LYRD_MAX_CHANNELS));
    if (o->startFrame < o->frames() &&
        !o->file->readFrame(uint32_t(o->startFrame), first.data(), uint32_t(first.size())))
        return 0;
    // The one it replaces (if any) is closed after the lock is let go: the
    // output thread takes this lock every frame.
    std::lock_guard<std::mutex> l(lock);
    ahead.swap(o);
    return 1;
}

void Sequence::DropAhead(const std::string& filename) {
    std::unique_ptr<Open> old;
    std::lock_guard<std::mutex> l(lock);
    if (ahead && ahead->name == filename) old = std::move(ahead);
}

int Sequence::OpenSequenceFile(const std::string& filename, int startFrame, int startSecond) {
    LogDebug(VB_SEQUENCE, "OpenSequenceFile(%s, %d, %d)\n", filename.c_str(), startFrame, startSecond);
    std::unique_ptr<Open> o = takeAhead(filename, startFrame, startSecond);
    if (!o) o = openFile(filename, startFrame, startSecond);
    if (!o) return 0;
    o->master = isMaster();
    bool master = o->master;
    {
        std::lock_guard<std::mutex> l(lock);
        prepared.swap(o);  // the old one closes outside the lock
    }
    SyncSender* sync = syncSender();
    if (master && sync) {
        std::lock_guard<std::mutex> s(syncLock);
        sync->SendSeqOpenPacket(filename);
    }
    return 1;
}

void Sequence::StartSequence() {
    std::unique_ptr<Open> old;
    std::string name;
    bool master = false;
    int start = 0;
    {
        std::lock_guard<std::mutex> l(lock);
        if (!prepared) {
            LogErr(VB_SEQUENCE, "StartSequence() with no sequence open\n");
            return;
        }
        old = std::move(running);
        running = std::move(prepared);
        clock.start(running->startFrame, int64_t(running->step()) * NS_PER_MS);
        heldShiftNS = 0;
        urgentReports = START_URGENT_REPORTS;
        lastMasterUpdate = 0;
        lastMediaUpdate = 0;
        name = running->name;
        master = running->master;
        start = running->startFrame;
    }
    if (old) stopped(std::move(old), true);
    LogInfo(VB_SEQUENCE, "Starting sequence %s at frame %d\n", name.c_str(), start);
    SyncSender* sync = syncSender();
    if (master && sync) {
        std::lock_guard<std::mutex> s(syncLock);
        sync->SendSeqSyncStartPacket(name);
    }
    StartChannelOutputThread();
}

void Sequence::StartSequence(const std::string& filename, int frameNumber) {
    {
        std::lock_guard<std::mutex> l(lock);
        if (prepared && prepared->name == filename)
            prepared->startFrame = std::max(0, frameNumber);
        else
            prepared.reset();
    }
    bool ready;
    {
        std::lock_guard<std::mutex> l(lock);
        ready = prepared != nullptr;
    }
    if (!ready && !OpenSequenceFile(filename, frameNumber, -1)) return;
    StartSequence();
}

int Sequence::IsSequenceRunning() {
    std::lock_guard<std::mutex> l(lock);
    return running ? 1 : 0;
}

int Sequence::IsSequenceRunning(const std::string& filename) {
    std::lock_guard<std::mutex> l(lock);
    if (!running) return 0;
    return running->name == filename ? 1 : 0;
}

std::unique_ptr<Sequence::Open> Sequence::takeRunning() {
    clock.stop();
    return std::move(running);
}

void Sequence::CloseIfOpen(const std::string& filename) {
    std::unique_ptr<Open> old;
    {
        std::lock_guard<std::mutex> l(lock);
        if (prepared && prepared->name == filename) prepared.reset();
        if (running && running->name == filename) old = takeRunning();
    }
    if (old) stopped(std::move(old), true);
}

void Sequence::CloseSequenceFile() {
    std::unique_ptr<Open> old;
    {
        std::lock_guard<std::mutex> l(lock);
        prepared.reset();
        old = takeRunning();
    }
    if (old) stopped(std::move(old), true);
}

// The last frame stays in the buffer (overlays keep drawing over it) until
// the next sequence or a blanking; ending a sequence does not blank.
void Sequence::stopped(std::unique_ptr<Open> seq, bool report) {
    {
        std::lock_guard<std::mutex> l(lock);
        if (seq->shown >= 0)
            seq->file->readFrame(uint32_t(seq->shown), seqData.data(), uint32_t(seqData.size()));
    }
    LogInfo(VB_SEQUENCE, "Sequence %s stopped at frame %d\n", seq->name.c_str(), seq->shown);
    SyncSender* sync = syncSender();
    if (report && seq->master && sync) {
        std::lock_guard<std::mutex> s(syncLock);
        sync->SendSeqSyncStopPacket(seq->name);
    }
}

void Sequence::SendBlankingData() {
    LogDebug(VB_SEQUENCE, "Sending blanking data\n");
    {
        std::lock_guard<std::mutex> l(lock);
        std::fill(seqData.begin(), seqData.end(), 0);
    }
    SyncSender* sync = syncSender();
    if (isMaster() && sync) {
        std::lock_guard<std::mutex> s(syncLock);
        sync->SendBlankingDataPacket();
    }
    // With the output thread running, its next frame is the blank one and
    // it ends the streams when it goes idle; without it, the blank frame is
    // the streams' last.
    if (!ChannelOutputThreadIsRunning()) {
        ForceChannelOutputNow();
        WithOutputFrameLocked(EndChannelOutputStreams);
    }
}

bool Sequence::hasBridgeData() {
    return HasBridgeData();
}

std::string Sequence::GetSequenceFilename() {
    std::lock_guard<std::mutex> l(lock);
    return running ? running->name : "";
}

int Sequence::GetSeqStepTime() {
    std::lock_guard<std::mutex> l(lock);
    return running ? running->step() : LYRD_DEFAULT_FRAME_MS;
}

int Sequence::GetCurrentFrame() {
    std::lock_guard<std::mutex> l(lock);
    return running ? running->shown : -1;
}

int Sequence::GetNumFrames() {
    std::lock_guard<std::mutex> l(lock);
    return running ? running->frames() : 0;
}

uint64_t Sequence::GetElapsedMS() {
    std::lock_guard<std::mutex> l(lock);
    if (!running) return 0;
    int f = running->shown >= 0 ? running->shown : running->startFrame;
    return uint64_t(std::min(f, running->frames())) * running->step();
}

uint64_t Sequence::GetRemainingMS() {
    std::lock_guard<std::mutex> l(lock);
    if (!running) return 0;
    int f = running->shown >= 0 ? running->shown : running->startFrame;
    int left = std::max(0, running->frames() - f);
    return uint64_t(left) * running->step();
}

uint64_t Sequence::GetLengthMS() {
    std::lock_guard<std::mutex> l(lock);
    return running ? running->file->getLengthMS() : 0;
}

void Sequence::ToggleSequencePause() {
    bool paused;
    {
        std::lock_guard<std::mutex> l(lock);
        if (!running) return;
        paused = !running->paused;
    }
    SetSequencePaused(paused);
}

void Sequence::SetSequencePaused(bool paused) {
    std::lock_guard<std::mutex> l(lock);
    if (!running || running->paused == paused) return;
    running->paused = paused;
    running->stepTo = -1;
    LogInfo(VB_SEQUENCE, "Sequence %s %s at frame %d\n", running->name.c_str(), paused ? "paused" : "resumed",
            running->shown);
}

bool Sequence::IsSequencePaused() {
    std::lock_guard<std::mutex> l(lock);
    return running && running->paused;
}

void Sequence::SingleStepSequence() {
    StepSequence(1);
}
void Sequence::SingleStepSequenceBack() {
    StepSequence(-1);
}

void Sequence::StepSequence(int frames) {
    std::lock_guard<std::mutex> l(lock);
    if (!running || !running->paused) {
        LogDebug(VB_SEQUENCE, "Sequence step ignored: no paused sequence\n");
        return;
    }
    Open& s = *running;
    int base = s.stepTo >= 0 ? s.stepTo : (s.shown >= 0 ? s.shown : s.startFrame);
    s.stepTo = std::clamp(base + frames, 0, std::max(0, s.frames() - 1));
}

int64_t Sequence::ProduceFrame(int64_t now, uint8_t* dst, uint32_t size) {
    std::lock_guard<std::mutex> l(lock);
    if (!running || !clock.isRunning()) {
        memcpy(dst, seqData.data(), std::min<size_t>(size, seqData.size()));
        return 0;
    }
    Open& s = *running;
    clock.anchorIfNeeded(now);
    int64_t period = clock.period();
    int frame;
    int64_t next;
    int64_t told = 0;  // the move this frame's report tells of
    if (s.paused) {
        frame = s.stepTo >= 0 ? s.stepTo : (s.shown >= 0 ? s.shown : s.startFrame);
        s.stepTo = -1;
        // On resume the following frame is due one period after this tick.
        clock.anchor(frame + 1, now + period);
        heldShiftNS = 0;
        next = now + period;
    } else {
        frame = clock.frameAt(now);
        if (s.shown >= 0 && frame <= s.shown && s.shown - frame <= HOLD_FRAMES) frame = s.shown;
        frame = std::max(frame, 0);
        next = clock.dueTime(frame + 1);
        if (s.master && frame != s.shown &&
            (heldShiftNS >= ANNOUNCED_SHIFT_NS || heldShiftNS <= -ANNOUNCED_SHIFT_NS)) {
            // The media clock's move takes effect from the next frame, here
            // and (through this frame's report) on the remotes alike.
            clock.shift(heldShiftNS);
            told = heldShiftNS;
            heldShiftNS = 0;
            int at = clock.frameAt(now);
            // A step back beyond a hold is shown at once, as it was before
            // the move waited; else the next frame is the next one due (a
            // skip ahead is due within this period).
            next = at < frame - HOLD_FRAMES ? now : clock.dueTime(std::max(frame, at) + 1);
        }
    }
    if (frame >= s.frames()) {
        // The last frame stays on the lights (see stopped()).
        if (s.shown >= 0) s.file->readFrame(uint32_t(s.shown), seqData.data(), uint32_t(seqData.size()));
        finished = takeRunning();
        memcpy(dst, seqData.data(), std::min<size_t>(size, seqData.size()));
        return 0;
    }
    if (!s.file->readFrame(uint32_t(frame), dst, size))
        LogErr(VB_SEQUENCE, "Could not read frame %d of %s\n", frame, s.name.c_str());
    if (frame != s.shown && s.master) {
        pendingReportFrame = frame;
        pendingReportName = s.name;
        pendingReportToldNS = told;
        if (told) urgentReports = URGENT_REPORTS + 1;
        pendingReportUrgent = urgentReports > 0;
        if (urgentReports > 0) urgentReports--;
    }
    s.shown = frame;
    return next;
}

int64_t Sequence::DeferredDue(int64_t now) {
    std::lock_guard<std::mutex> l(lock);
    if (!running || !clock.isRunning() || !clock.isAnchored()) return 0;
    const Open& s = *running;
    if (s.paused || s.shown < 0 || s.stepTo >= 0 || clock.frameAt(now) != s.shown) return 0;
    int64_t due = clock.dueTime(s.shown + 1);
    return due > now && due - now < clock.period() ? due : 0;
}

int64_t Sequence::NextDue() {
    std::lock_guard<std::mutex> l(lock);
    if (!running || !clock.isRunning() || !clock.isAnchored()) return 0;
    const Open& s = *running;
    if (s.paused || s.shown < 0 || s.stepTo >= 0) return 0;
    return clock.dueTime(s.shown + 1);
}

void Sequence::CopyCurrentFrame(uint8_t* dst, uint32_t size) {
    std::lock_guard<std::mutex> l(lock);
    if (running && running->shown >= 0)
        running->file->readFrame(uint32_t(running->shown), dst, size);
    else
        memcpy(dst, seqData.data(), std::min<size_t>(size, seqData.size()));
}

void Sequence::AfterFrame() {
    int frame;
    bool urgent;
    int64_t told;
    int step = LYRD_DEFAULT_FRAME_MS;
    std::unique_ptr<Open> done;
    {
        std::lock_guard<std::mutex> l(lock);
        frame = pendingReportFrame;
        urgent = pendingReportUrgent;
        told = pendingReportToldNS;
        pendingReportToldNS = 0;
        pendingReportFrame = -1;
        pendingReportUrgent = false;
        reportName.swap(pendingReportName);
        if (running) step = running->step();
        done = std::move(finished);
        if (done) step = done->step();
    }
    SyncSender* sync = syncSender();
    if (frame >= 0 && sync) {
        std::lock_guard<std::mutex> s(syncLock);
        // The seconds say where this player's timeline stood when the frame
        // was shown, as it stands from the next frame on: a remote reading
        // them to the frame (as older ones do) sees the frame itself unless
        // the move was over half a frame.
        double seconds = (double(frame) * step - double(told) / NS_PER_MS) / 1000.0;
        sync->SendSeqSyncPacket(reportName, frame, float(seconds), urgent);
    }
    if (done) {
        LogDebug(VB_SEQUENCE, "Sequence %s reached its end\n", done->name.c_str());  // "stopped at" follows
        stopped(std::move(done), true);
    }
}

void Sequence::ResetMasterPosition() {
    std::lock_guard<std::mutex> l(lock);
    clock.unlock();
    lastMasterUpdate = 0;
    stepBackSeen = false;
}

void Sequence::UpdateMasterPosition(double position, int64_t now, double toldFrames) {
    std::lock_guard<std::mutex> l(lock);
    if (!running || !clock.isRunning()) return;
    lastMasterUpdate = now;
    // A late sync packet (held up by a busy master, network or main loop here)
    // names a frame the master showed a while ago and would step the lights
    // back and then forward again at the next report.  So a step back waits
    // for a second report that agrees; a master that really stepped back
    // reports each of its next frames, so that costs one frame.  A move the
    // master tells of is no sign of lateness: only the report's own frame,
    // dated by its arrival, is judged.
    double ahead = -clock.disagreement(position - toldFrames, now);
    if (clock.isLocked() && ahead > LATE_REPORT_MS / running->step() && !stepBackSeen) {
        stepBackSeen = true;
        LogExcess(VB_SEQUENCE,
                  "Master frame %.2f, %.2f frames behind this player: waiting for the next report\n",
                  position, ahead);
        return;
    }
    stepBackSeen = false;
    // The arrival time jitters with the network and is slewed at half; the
    // master's own move is exact and taken whole, so a master slewing to
    // its media is followed frame by frame instead of trailed.
    double err = clock.reference(position, now, 1.0, 0.5, toldFrames);
    if (running) SyncGauges::SetSequenceOffset(err * running->step() / 1000.0, now);
    LogExcess(VB_SEQUENCE, "Master frame %.2f (told move %.3f), local offset %.2f frames\n", position,
              toldFrames, err);
}

void Sequence::UpdateMediaPosition(float mediaSeconds, int64_t now) {
    std::lock_guard<std::mutex> l(lock);
    // A media output reports 0 until its first audio reaches the device,
    // which takes a few hundred milliseconds after the start: following
    // that would hold the lights and then skip ahead at every entry's start.
    if (!running || !clock.isRunning() || running->paused || mediaSeconds <= 0) return;
    if (lastMasterUpdate && now - lastMasterUpdate < MASTER_PRECEDENCE_NS) return;
    double ref = double(mediaSeconds) * 1000.0 / running->step();
    // A master's remotes learn of a move of its timeline only from a frame
    // report; moved between two frames, they would show the next frame at
    // the old time and trail a slewing master by a millisecond or two.  So
    // the move is held (heldShiftNS) until a frame whose report tells it,
    // and the media is compared with the timeline as it will be.
    bool hold = running->master && clock.isAnchored();
    int64_t applied = clock.dueTime(0);
    if (hold) clock.shift(heldShiftNS);
    // The sequence started with its media: the first positions are slewed
    // into like any later ones, not jumped to, so a few tens of milliseconds
    // between the two starts do not skip frames on this board and on the
    // remotes following it.
    if (!clock.isLocked() && clock.isAnchored() && !lastMasterUpdate) clock.lockAsIs();
    double gain = 0.3;
    double off = std::fabs(clock.disagreement(ref, now));
    if (clock.isLocked() && off > 0) {
        int64_t gap = lastMediaUpdate ? std::min(now - lastMediaUpdate, MEDIA_SLEW_MAX_GAP_NS) : 0;
        gap = std::max<int64_t>(gap, 10 * NS_PER_MS);  // the usual interval of media reports
        double allowed = MEDIA_SLEW_RATE * double(gap) / double(clock.period());
        gain = std::min(gain, allowed / off);
    }
    lastMediaUpdate = now;
    double err = clock.reference(ref, now, 2.0, gain);
    if (hold) {
        heldShiftNS = clock.dueTime(0) - applied;
        clock.shift(-heldShiftNS);
    }
    LogExcess(VB_SEQUENCE, "Media at %.3f s, local offset %.2f frames\n", mediaSeconds, err);
}

void Sequence::ResetFrameClock() {
    std::lock_guard<std::mutex> l(lock);
    if (!running) return;
    clock.start(running->startFrame, int64_t(running->step()) * NS_PER_MS);
    heldShiftNS = 0;
    running->shown = -1;
}

int64_t Sequence::GetFramePeriodNS() {
    std::lock_guard<std::mutex> l(lock);
    return running ? int64_t(running->step()) * NS_PER_MS : int64_t(LYRD_DEFAULT_FRAME_MS) * NS_PER_MS;
}
