#include "showsync/RemoteCopier.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>

#include "platform/Logging.h"
#include "showsync/FileHashCache.h"
#include "showsync/RemoteLink.h"

namespace {
constexpr size_t kMostErrors = 50;
}

RemoteCopier::RemoteCopier(Sources sources, FileHashCache& hashes)
    : sources(std::move(sources)), hashes(hashes) {}

RemoteCopier::~RemoteCopier() {
    Stop();
}

bool RemoteCopier::Running() const {
    std::lock_guard<std::mutex> l(lock);
    return state == "comparing" || state == "copying";
}

bool RemoteCopier::Start(const std::string& remote, std::string& why) {
    std::lock_guard<std::mutex> l(lock);
    if (state == "comparing" || state == "copying") {
        why = "A copy of the show is already running";
        return false;
    }
    if (thread.joinable()) thread.join();
    state = "comparing";
    only = remote;
    started = time(nullptr);
    finished = 0;
    targets.clear();
    stopping = false;
    thread = std::thread([this, remote] {
        try {
            Run(remote);
        } catch (const std::exception& e) {
            LogErr(VB_SYNC, "The copy of the show stopped: %s\n", e.what());
        }
    });
    return true;
}

void RemoteCopier::Stop() {
    {
        std::lock_guard<std::mutex> l(lock);
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
}

bool RemoteCopier::Stopping() {
    std::lock_guard<std::mutex> l(lock);
    return stopping;
}

Json::Value RemoteCopier::Progress() {
    std::lock_guard<std::mutex> l(lock);
    Json::Value out;
    out["state"] = state;
    out["remote"] = only;
    out["started"] = Json::Int64(started);
    out["finished"] = Json::Int64(finished);
    out["maxBytesPerSecond"] = Json::UInt64(cap);
    Json::Value& list = out["remotes"] = Json::Value(Json::arrayValue);
    for (const Target& t : targets) {
        Json::Value v;
        v["address"] = t.board.address;
        v["hostname"] = t.board.hostname;
        v["state"] = t.state;
        v["files"]["done"] = Json::UInt64(t.filesDone);
        v["files"]["total"] = Json::UInt64(t.filesTotal);
        v["bytes"]["done"] = Json::UInt64(t.bytesDone + t.currentBytes);
        v["bytes"]["total"] = Json::UInt64(t.bytesTotal);
        v["current"] = t.current;
        v["waiting"] = t.waiting;
        Json::Value& errors = v["errors"] = Json::Value(Json::arrayValue);
        for (const auto& e : t.errors) errors.append(e);
        list.append(v);
    }
    return out;
}

void RemoteCopier::Fail(Target& t, const std::string& why) {
    std::lock_guard<std::mutex> l(lock);
    t.state = "failed";
    t.queue.clear();
    t.current.clear();
    t.currentBytes = 0;
    if (t.errors.size() < kMostErrors) t.errors.push_back(why);
    LogWarn(VB_SYNC, "Copy to %s failed: %s\n", t.board.address.c_str(), why.c_str());
}

void RemoteCopier::Retry(Target& t, const std::string& why, time_t now) {
    if (t.failingSince == 0) t.failingSince = now;
    if (now - t.failingSince > kGiveUpSeconds) {
        Fail(t, "gave up after " + std::to_string(kGiveUpSeconds / 60) + " minutes: " + why);
        return;
    }
    std::lock_guard<std::mutex> l(lock);
    t.pause = std::min(kLongestPauseSeconds, std::max(1, t.pause * 2));
    t.retryAt = now + t.pause;
    t.state = "retrying";
    t.waiting = why;
    t.currentBytes = 0;
    LogInfo(VB_SYNC, "Copy to %s: %s; trying again in %d s\n", t.board.address.c_str(), why.c_str(), t.pause);
}

bool RemoteCopier::Prove(Target& t, RemoteLink& link, const std::string& token) {
    if (token.empty()) {
        t.proven = true;  // nothing to keep from it
        return true;
    }
    std::string challenge = RemoteLink::Challenge();
    RemoteLink::Reply r = link.Get("/ui/api/showfiles?challenge=" + challenge);
    if (r.status != 200 || !r.json.isObject()) {
        Retry(t, r.Why(), time(nullptr));
        return false;
    }
    std::string proof = r.json["proof"].isString() ? r.json["proof"].asString() : "";
    if (proof.empty()) {
        // The files of a board with a token are read only with it: a device
        // that announces itself as a remote with none gets none of them.
        Fail(t,
             "the remote has no API token; this board has one, and copies its show only to boards that hold "
             "it (set the same token there)");
        return false;
    }
    if (proof != RemoteLink::Proof(token, challenge, r.localAddress)) {
        Fail(
            t,
            "the remote does not hold this board's API token (boards of one show share it); nothing was sent "
            "to it");
        return false;
    }
    std::string copyId = r.json["copyId"].isString() ? r.json["copyId"].asString() : "";
    if (copyId.empty()) {
        Fail(t, "the remote does not take signed uploads (its lyrd is older): update it to copy the show");
        return false;
    }
    t.sign = true;
    t.copyId = copyId;
    // Signatures are dated by the remote's clock, which may be off ours.
    t.clockOffset = r.json["time"].isInt64() ? r.json["time"].asInt64() - int64_t(time(nullptr)) : 0;
    t.proven = true;
    return true;
}

void RemoteCopier::SendOne(Target& t, RemoteLink& link) {
    File& f = t.queue.front();
    std::string path = sources.mediaDir + "/" + f.n.path();
    // The master's file may have changed since the comparison.
    std::string error;
    std::string sha = hashes.Hash(path, &error);
    struct stat st;
    if (sha.empty() || stat(path.c_str(), &st) != 0) {
        std::lock_guard<std::mutex> l(lock);
        t.errors.push_back(f.n.path() + ": cannot be read on this board: " + error);
        t.queue.erase(t.queue.begin());
        return;
    }
    if (sha != f.n.sha256 || uint64_t(st.st_size) != f.n.size) {
        std::lock_guard<std::mutex> l(lock);
        t.bytesTotal = t.bytesTotal - f.n.size + uint64_t(st.st_size);
        f.n.size = uint64_t(st.st_size);
        f.n.sha256 = sha;
        f.offset = 0;
    }
    RemoteLink::Upload u;
    u.folder = f.n.folder;
    u.name = f.n.name;
    u.localPath = path;
    u.sha256 = f.n.sha256;
    u.size = f.n.size;
    u.offset = std::min(f.offset, f.n.size);
    u.maxBytesPerSecond = sources.maxBytesPerSecond ? sources.maxBytesPerSecond() : 0;
    u.sign = t.sign;
    u.copyId = t.copyId;
    u.clockOffset = t.clockOffset;
    {
        std::lock_guard<std::mutex> l(lock);
        cap = u.maxBytesPerSecond;
        t.state = "copying";
        t.current = f.n.path();
        t.waiting.clear();
        t.currentBytes = u.offset;
    }
    RemoteLink::Reply r = link.Send(u, [&](uint64_t sent) {
        std::lock_guard<std::mutex> l(lock);
        t.currentBytes = u.offset + sent;
        return !stopping;
    });
    time_t now = time(nullptr);
    uint64_t offset = r.json.isObject() && r.json["offset"].isUInt64() ? r.json["offset"].asUInt64() : 0;
    switch (r.status) {
        case 200: {
            std::lock_guard<std::mutex> l(lock);
            if (!r.json.isObject() || !r.json["sha256"].isString() ||
                r.json["sha256"].asString() != f.n.sha256) {
                t.errors.push_back(f.n.path() + ": the board stored something else");
            } else {
                t.filesDone++;
                t.bytesDone += f.n.size;
            }
            LogInfo(VB_SYNC, "Copied %s to %s\n", f.n.path().c_str(), t.board.address.c_str());
            t.currentBytes = 0;
            t.current.clear();
            t.pause = 0;
            t.failingSince = 0;
            t.reproved = false;
            t.queue.erase(t.queue.begin());
            if (t.queue.empty()) t.state = "done";
            return;
        }
        case 202:
        case 409:
            // The board kept another length than we thought: go on from there.
            f.offset = std::min(offset, f.n.size);
            if (r.status == 409 && ++f.wrongOffsets > 5) break;
            t.failingSince = 0;
            return;
        case 423: {
            std::lock_guard<std::mutex> l(lock);
            f.offset = f.n.size;
            t.state = "waiting";
            t.waiting = f.n.path() + " is playing on the board; it is replaced when the entry ends";
            t.currentBytes = 0;
            t.retryAt = now + 2;
            t.failingSince = 0;
            std::rotate(t.queue.begin(), t.queue.begin() + 1, t.queue.end());
            return;
        }
        case 422:
            f.offset = 0;
            if (++f.wrongHashes < 2) return;
            break;
        case 401:
        case 403:
            if (t.sign && !t.reproved) {
                // The remote restarted (a new copy id) or its clock moved: prove
                // again, once, and resend.
                t.reproved = true;
                t.proven = false;
                f.offset = 0;
                return;
            }
            Fail(t, t.sign
                        ? "the board refuses this board's signed uploads (boards of one show share the API "
                          "token): " +
                              r.Why()
                        : "the board has an API token and this board none (boards of one show share the "
                          "token): " +
                              r.Why());
            return;
        case 0:
            if (Stopping()) return;
            // How much of it the board kept is learnt from its answer next time.
            f.offset = 0;
            Retry(t, r.Why(), now);
            return;
        case 429:
        case 503:
            Retry(t, r.Why(), now);
            return;
        default:
            break;
    }
    std::lock_guard<std::mutex> l(lock);
    if (t.errors.size() < kMostErrors) t.errors.push_back(f.n.path() + ": " + r.Why());
    LogWarn(VB_SYNC, "Copy of %s to %s failed: %s\n", f.n.path().c_str(), t.board.address.c_str(),
            r.Why().c_str());
    t.currentBytes = 0;
    t.current.clear();
    t.queue.erase(t.queue.begin());
    if (t.queue.empty()) t.state = "failed";
}

void RemoteCopier::Run(std::string remote) {
    // The show plays on the main loop and the output thread: a copy takes
    // what CPU they leave.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
    std::vector<ReadinessCheck::BoardReport> reports = sources.compare(remote);
    {
        std::lock_guard<std::mutex> l(lock);
        for (const auto& r : reports) {
            Target t;
            t.board = r.board;
            if (!r.error.empty()) {
                t.state = "failed";
                t.errors.push_back(r.error);
            }
            for (const auto* list : {&r.missing, &r.different}) {
                for (const auto& n : *list) {
                    File f;
                    f.n = n;
                    if (r.error.empty()) t.queue.push_back(f);
                    t.bytesTotal += n.size;
                }
            }
            t.filesTotal = t.queue.size();
            if (t.state != "failed" && t.queue.empty()) t.state = "done";
            targets.push_back(t);
        }
        state = "copying";
        LogInfo(VB_SYNC, "Copying the show to %zu remotes\n", targets.size());
    }
    std::map<std::string, std::unique_ptr<RemoteLink>> links;
    std::string token = sources.token ? sources.token() : "";
    size_t next = 0;
    for (;;) {
        Target* pick = nullptr;
        time_t now = time(nullptr), soonest = 0;
        {
            std::unique_lock<std::mutex> l(lock);
            if (stopping) break;
            for (size_t k = 0; k < targets.size() && !pick; k++) {
                Target& t = targets[(next + k) % targets.size()];
                if (t.queue.empty() || t.state == "failed") continue;
                if (t.retryAt <= now) {
                    pick = &t;
                    next = (next + k + 1) % targets.size();
                } else if (!soonest || t.retryAt < soonest) {
                    soonest = t.retryAt;
                }
            }
            if (!pick && !soonest) break;
            if (!pick) {
                wake.wait_for(l, std::chrono::seconds(soonest - now), [this] { return stopping; });
                continue;
            }
        }
        std::unique_ptr<RemoteLink>& link = links[pick->board.address];
        if (!link) link.reset(new RemoteLink(pick->board.address, token));
        if (pick->proven || Prove(*pick, *link, token)) SendOne(*pick, *link);
    }
    {
        std::lock_guard<std::mutex> l(lock);
        bool failed = false;
        for (Target& t : targets) {
            if (stopping && !t.queue.empty()) t.state = "stopped";
            if (!t.errors.empty() || t.state == "failed") failed = true;
        }
        state = stopping ? "stopped" : failed ? "failed" : "done";
        finished = time(nullptr);
        LogInfo(VB_SYNC, "Copy of the show ended: %s\n", state.c_str());
    }
    if (sources.done) sources.done();
}
