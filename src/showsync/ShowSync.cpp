#include "showsync/ShowSync.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Lockstep.h"
#include "Scheduler.h"
#include "channeloutput/Sequence.h"
#include "commands/CommandArgs.h"
#include "commands/CommandManager.h"
#include "common.h"
#include "health/SyncGauges.h"
#include "mediaoutput/MediaOutput.h"
#include "platform/BoardHealth.h"
#include "platform/Logging.h"
#include "platform/Version.h"
#include "settings.h"
#include "showsync/BoardFiles.h"
#include "showsync/CopySignature.h"
#include "showsync/FileHashCache.h"
#include "showsync/ReadinessCheck.h"
#include "showsync/RemoteCopier.h"
#include "showsync/RemoteLink.h"
#include "showsync/ResumableUpload.h"
#include "showsync/ShowPlan.h"

using httpserver::http_request;
using httpserver::http_response;
using httpserver::string_response;

namespace {

std::shared_ptr<http_response> json(const Json::Value& v, int code = 200) {
    auto r = std::make_shared<string_response>(SaveJsonToString(v, ""), code, "application/json");
    r->with_header("Cache-Control", "no-store");
    return r;
}

bool isRemote() {
    return getLyrmode() == REMOTE_MODE;
}

std::string token() {
    return getSetting("APIToken");
}

}  // namespace

// The command lives in the registry, which may run it while this object
// goes away; it reaches the object only through this.
struct ShowSync::Alive {
    std::mutex lock;
    ShowSync* sync = nullptr;
};

ShowSync::ShowSync(std::string mediaDir, std::function<Json::Value()> status)
    : mediaDir(std::move(mediaDir)), status(std::move(status)), alive(std::make_shared<Alive>()) {
    hashes.reset(new FileHashCache(this->mediaDir + "/tmp/show-file-hashes.json"));
    hashes->Load();
    uploads.reset(new ResumableUploads(this->mediaDir, *hashes,
                                       [this](const std::string& folder, const std::string& name) {
                                           return this->status && InUse(this->status(), folder, name);
                                       }));
    uploads->RemoveStale();

    ReadinessCheck::Sources rs;
    rs.mediaDir = this->mediaDir;
    rs.boards = [] {
        return ShowPlan::Boards(lockstep ? lockstep->GetRemoteSystems() : std::vector<LockstepSystem>(),
                                getSetting("ShowCopyPlayers"));
    };
    rs.schedule = [] { return scheduler ? scheduler->GetSchedule() : Json::Value(); };
    rs.token = token;
    readiness.reset(new ReadinessCheck(rs, *hashes));

    RemoteCopier::Sources cs;
    cs.mediaDir = this->mediaDir;
    cs.compare = [this](const std::string& only) { return readiness->Check(only); };
    cs.token = token;
    cs.maxBytesPerSecond = [] { return uint64_t(std::max(0, getSettingInt("ShowCopyKBps", 4096))) * 1024; };
    cs.done = [this] { readiness->Wake(); };
    copier.reset(new RemoteCopier(cs, *hashes));
}

ShowSync::~ShowSync() {
    Stop();
}

void ShowSync::registerWith(httpserver::webserver& server) {
    server.register_resource("/ui/api/showfiles", this, false);
    server.register_resource(kPartsPath, this, true);
    server.register_resource("/ui/api/remotes/files", this, false);
    server.register_resource("/ui/api/remotes/copy", this, false);
}

std::function<std::shared_ptr<http_response>(const http_request&, const std::string&, const std::string&,
                                             uint64_t, uint64_t, std::unique_ptr<httpserver::upload_sink>&)>
ShowSync::UploadOpener() {
    return [this](const http_request& req, const std::string& folder, const std::string& name, uint64_t limit,
                  uint64_t reserve, std::unique_ptr<httpserver::upload_sink>& sink) {
        return uploads->Open(req, folder, name, limit, reserve, sink);
    };
}

void ShowSync::Start() {
    if (started) return;
    started = true;
    {
        std::lock_guard<std::mutex> l(alive->lock);
        alive->sync = this;
    }
    std::shared_ptr<Alive> link = alive;
    auto* cmd = new CommandArgs::FunctionCommand(
        kCommand, "Copies the show's files to the remotes that lack them (one remote, or all)",
        [link](const std::vector<std::string>& a) {
            std::lock_guard<std::mutex> l(link->lock);
            if (!link->sync) return CommandArgs::Error("The show copy is not available now");
            std::string message;
            int code = 0;
            bool ok = link->sync->StartCopy(CommandArgs::At(a, 0), message, code);
            return ok ? CommandArgs::Ok(message) : CommandArgs::Error(message);
        });
    cmd->arg("remote", "string", "Remote (address or host name; empty for all)", true);
    CommandManager::INSTANCE.addCommand(cmd);
    if (!isRemote() && getSettingInt("LockstepEnabled") != 0) readiness->Start();
}

void ShowSync::Stop() {
    if (!started) return;
    started = false;
    {
        std::lock_guard<std::mutex> l(alive->lock);
        alive->sync = nullptr;
    }
    CommandManager::INSTANCE.removeCommand(kCommand);
    // The readiness check first: its stop cancels the requests a starting
    // copy may be waiting on in its comparison, so the copy's join is quick.
    readiness->Stop();
    copier->Stop();
    hashes->Save();
}

bool ShowSync::InUse(const Json::Value& st, const std::string& folder, const std::string& name) {
    if (!st.isObject()) return false;
    if (folder == "sequences")
        return st["current_sequence"].isString() && st["current_sequence"].asString() == name;
    if (folder == "music" || folder == "videos")
        return st["current_song"].isString() && st["current_song"].asString() == name;
    if (folder == "playlists") {
        const Json::Value& p = st["current_playlist"]["playlist"];
        return JsonInt(st["status"], 0) != 0 && p.isString() && !p.asString().empty() &&
               p.asString() + ".json" == name;
    }
    return false;
}

Json::Value ShowSync::BoardFacts() {
    Json::Value st = status ? status() : Json::Value();
    Json::Value f;
    f["hostname"] = lockstep && !lockstep->GetLocalHostName().empty() ? lockstep->GetLocalHostName()
                                                                      : getSetting("HostName");
    f["mode"] = st["mode_name"].isString() ? st["mode_name"].asString() : getLyrmodeStr();
    f["version"] = getLyrVersion();
    f["uptime"] = st["uptimeTotalSeconds"];
    uint64_t free = 0;
    f["freeBytes"] = BoardHealth::FreeBytes(mediaDir, free) ? Json::Value(Json::UInt64(free)) : Json::Value();
    double celsius = 0;
    f["cpuTemperature"] = BoardHealth::CpuTemperature(celsius) ? Json::Value(celsius) : Json::Value();
    f["playsMedia"] = !isRemote() || getSettingInt("remotePlaysMedia", 1) != 0;
    f["playing"]["sequence"] = st["current_sequence"];
    f["playing"]["media"] = st["current_song"];
    Json::Value offsets;
    // The last offsets this remote measured against its master, however old.
    double seq = 0, media = 0;
    int64_t seqAt = 0, mediaAt = 0, newest = 0;
    if (isRemote() && SyncGauges::LastSequenceOffset(seq, seqAt)) {
        offsets["sequenceMs"] = seq * 1000.0;
        newest = seqAt;
    }
    if (isRemote() && SyncGauges::LastMediaOffset(media, mediaAt)) {
        offsets["mediaMs"] = media * 1000.0;
        newest = std::max(newest, mediaAt);
    }
    if (newest)
        offsets["secondsAgo"] =
            Json::Int64(std::max<int64_t>(0, GetMonotonicMS() * 1000000 - newest) / 1000000000);
    f["syncOffsets"] = offsets;
    return f;
}

bool ShowSync::StartCopy(const std::string& remote, std::string& message, int& code) {
    if (isRemote()) {
        code = 409;
        message = "This board is a remote: its master copies the show";
        return false;
    }
    std::vector<ShowPlan::Board> boards =
        ShowPlan::Boards(lockstep ? lockstep->GetRemoteSystems() : std::vector<LockstepSystem>(),
                         getSetting("ShowCopyPlayers"));
    if (!remote.empty() && !ShowPlan::Find(boards, remote)) {
        code = 404;
        message = "No remote with the address or host name '" + remote + "' is known";
        return false;
    }
    if (boards.empty()) {
        code = 409;
        message = "No remote is known yet: the remotes announce themselves when they start";
        return false;
    }
    if (!copier->Start(remote, message)) {
        code = 409;
        return false;
    }
    code = 200;
    std::string to = !remote.empty()      ? remote
                     : boards.size() == 1 ? "the one remote, " + boards[0].hostname
                                          : "all " + std::to_string(boards.size()) + " remotes";
    message = "Copying the show to " + to;
    LogInfo(VB_SYNC, "%s\n", message.c_str());
    return true;
}

std::shared_ptr<http_response> ShowSync::render_GET(const http_request& req) {
    const std::string& p = req.get_path();
    if (p == "/ui/api/showfiles") {
        if (req.has_arg("challenge")) {
            // A master about to send its token asks for proof that this
            // board holds the same one ("" when it has none: send none).
            std::string challenge = req.get_arg("challenge");
            if (challenge.size() < 16 || challenge.size() > 64 ||
                challenge.find_first_not_of("0123456789abcdef") != std::string::npos)
                return ResultReply(400, "challenge must be 16 to 64 lower-case hex digits");
            std::string t = token();
            Json::Value out;
            out["proof"] = t.empty() ? "" : RemoteLink::Proof(t, challenge, req.get_requestor());
            // What the master signs its uploads with (CopySignature.h).
            out["copyId"] = verifier.CopyId();
            out["time"] = Json::Int64(verifier.Now());
            out["board"] = BoardFacts();
            return json(out);
        }
        std::string generation = BoardFiles::Generation(mediaDir);
        if (req.get_arg("generation") == generation) {
            Json::Value out;
            out["generation"] = generation;
            out["unchanged"] = true;
            out["board"] = BoardFacts();
            return json(out);
        }
        Json::Value out = BoardFiles::List(mediaDir, *hashes);
        hashes->Save();
        out["board"] = BoardFacts();
        Json::Value parts = uploads->PartsJson();
        out["parts"]["count"] = parts["parts"].size();
        out["parts"]["bytes"] = parts["bytes"];
        out["parts"]["budget"] = parts["budget"];
        return json(out);
    }
    if (p == kPartsPath) return json(uploads->PartsJson());
    if (p == "/ui/api/remotes/files") {
        if (isRemote()) return ResultReply(409, "This board is a remote: its master lists the remotes");
        return json(readiness->ReportJson(readiness->Check(req.get_arg("remote"))));
    }
    if (p == "/ui/api/remotes/copy") return json(copier->Progress());
    return ResultReply(404, "Not found");
}

std::shared_ptr<http_response> ShowSync::render_DELETE(const http_request& req) {
    // DELETE /ui/api/showfiles/parts[/FOLDER[/KEY]]
    std::string rest = req.get_path();
    if (rest.compare(0, strlen(kPartsPath), kPartsPath) != 0) return ResultReply(405, "Method Not Allowed");
    rest = rest.substr(strlen(kPartsPath));
    std::string folder, key;
    if (!rest.empty()) {
        if (rest[0] != '/') return ResultReply(404, "Not found");
        rest = rest.substr(1);
        size_t slash = rest.find('/');
        folder = rest.substr(0, slash);
        if (slash != std::string::npos) key = rest.substr(slash + 1);
        const auto& folders = BoardFiles::Folders();
        if (!folder.empty() && std::find(folders.begin(), folders.end(), folder) == folders.end())
            return ResultReply(404, "No folder " + folder);
        if (!key.empty() &&
            (key.size() != 40 || key.find_first_not_of("0123456789abcdef") != std::string::npos))
            return ResultReply(404, "No part " + key);
    }
    std::string why;
    int removed = uploads->Remove(folder, key, why);
    Json::Value extra = uploads->PartsJson();
    extra["removed"] = removed;
    if (removed == 0 && !key.empty())
        return ResultReply(why.empty() ? 404 : 409, why.empty() ? "No such part" : "Not removed: " + why,
                           extra);
    return ResultReply(200,
                       "Removed " + std::to_string(removed) + " unfinished cop" +
                           (removed == 1 ? "y" : "ies") + (why.empty() ? "" : "; " + why),
                       extra);
}

std::function<bool(const http_request&)> ShowSync::SignedPresent() {
    return [](const http_request& req) { return !req.get_header(CopySignature::kHeader).empty(); };
}

std::function<bool(const http_request&, const std::string&, std::string&)> ShowSync::SignedCheck() {
    return [this](const http_request& req, const std::string& token, std::string& why) {
        return ResumableUploads::CheckSigned(verifier, req, token, why);
    };
}

std::shared_ptr<http_response> ShowSync::render_POST(const http_request& req) {
    if (req.get_path() != "/ui/api/remotes/copy") return ResultReply(405, "Method Not Allowed");
    Json::Value body;
    if (!req.get_content().empty() && (!LoadJsonFromString(req.get_content(), body) || !body.isObject()))
        return ResultReply(400, "The body must be a JSON object, e.g. {\"remote\": \"\"}");
    const Json::Value& r = body["remote"];
    if (!r.isNull() && !r.isString()) return ResultReply(400, "\"remote\" must be an address or host name");
    std::string message;
    int code = 0;
    StartCopy(r.isString() ? r.asString() : req.get_arg("remote"), message, code);
    Json::Value extra;
    extra["copy"] = copier->Progress();
    return ResultReply(code, message, extra);
}
