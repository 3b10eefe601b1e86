#include "showsync/ReadinessCheck.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/Logging.h"
#include "platform/Warnings.h"
#include "showsync/BoardFiles.h"
#include "showsync/FileHashCache.h"
#include "showsync/RemoteLink.h"

namespace {

Json::Value paths(const std::vector<ShowPlan::Needed>& files) {
    Json::Value out(Json::arrayValue);
    for (const auto& f : files) out.append(f.path());
    return out;
}

std::string timeText(time_t t) {
    char buf[32];
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(buf, sizeof(buf), "%H:%M:%S", &tm);
    return buf;
}

}  // namespace

Json::Value ReadinessCheck::BoardReport::ToJson() const {
    Json::Value v;
    v["address"] = board.address;
    v["hostname"] = board.hostname;
    v["mode"] = board.mode;
    v["ready"] = ready();
    v["playsMedia"] = playsMedia;
    v["runsPlaylists"] = board.runsPlaylists;
    v["missing"] = paths(missing);
    v["different"] = paths(different);
    v["needed"] = Json::UInt64(needed);
    v["neededBytes"] = Json::UInt64(neededBytes);
    if (!error.empty()) v["error"] = error;
    v["board"] = facts;
    return v;
}

ReadinessCheck::ReadinessCheck(Sources sources, FileHashCache& hashes)
    : sources(std::move(sources)), hashes(hashes) {}

ReadinessCheck::~ReadinessCheck() {
    Stop();
}

void ReadinessCheck::Compare(const std::vector<ShowPlan::Needed>& needed, const Json::Value& folders,
                             std::vector<ShowPlan::Needed>& missing,
                             std::vector<ShowPlan::Needed>& different) {
    for (const ShowPlan::Needed& n : needed) {
        const Json::Value* found = nullptr;
        const Json::Value& list = folders.isObject() ? folders[n.folder] : Json::Value::nullSingleton();
        if (list.isArray()) {
            for (const Json::Value& f : list)
                if (f.isObject() && f["name"].isString() && f["name"].asString() == n.name) found = &f;
        }
        if (!found)
            missing.push_back(n);
        else if (!(*found)["size"].isUInt64() || (*found)["size"].asUInt64() != n.size ||
                 !(*found)["sha256"].isString() || (*found)["sha256"].asString() != n.sha256)
            different.push_back(n);
    }
}

std::string ReadinessCheck::WarningFor(const BoardReport& r) {
    std::string who =
        "Remote " +
        (r.board.hostname.empty() ? r.board.address : r.board.hostname + " (" + r.board.address + ")");
    if (!r.error.empty()) return who + " did not answer the check of the show's files: " + r.error;
    if (r.ready()) return "";
    std::vector<std::string> names;
    for (const auto& f : r.missing) names.push_back(f.path() + " (missing)");
    for (const auto& f : r.different) names.push_back(f.path() + " (different)");
    std::string text = who + " is not ready for the show: ";
    for (size_t i = 0; i < names.size() && i < kNamedFiles; i++) text += (i ? ", " : "") + names[i];
    if (names.size() > kNamedFiles)
        text += " and " + std::to_string(names.size() - kNamedFiles) + " more files";
    return text;
}

bool ReadinessCheck::NextStart(const Json::Value& schedule, time_t now, time_t& start,
                               std::string& playlist) {
    bool found = false;
    const Json::Value& items = schedule["items"];
    if (!items.isArray()) return false;
    for (const Json::Value& it : items) {
        if (!it.isObject() || !it["command"].isString() || it["command"].asString() != "Start Playlist" ||
            !it["startTime"].isInt64())
            continue;
        time_t t = time_t(it["startTime"].asInt64());
        if (t <= now || (found && t >= start)) continue;
        start = t;
        playlist = it["args"].isArray() && !it["args"].empty() ? it["args"][0].asString() : "";
        found = true;
    }
    return found;
}

ReadinessCheck::BoardReport ReadinessCheck::CheckBoard(const ShowPlan::Board& b, ShowPlan& plan) {
    BoardReport r;
    r.board = b;
    RemoteLink link(b.address, sources.token ? sources.token() : "");
    link.SetCancel(&cancel);
    auto cached = listings.find(b.address);
    std::string path = "/ui/api/showfiles";
    if (cached != listings.end()) path += "?generation=" + RemoteLink::Escape(cached->second.generation);
    // A board hashes what it has not hashed yet before it answers.
    RemoteLink::Reply reply = link.Get(path, 120000);
    if (reply.status != 200 || !reply.json.isObject()) {
        r.error = reply.status == 404 ? "it does not list its show files (an older lyrd)" : reply.Why();
        listings.erase(b.address);
        return r;
    }
    // What another board answers is taken only in the shapes expected:
    // jsoncpp throws on the others, and this thread has no one to catch.
    const Json::Value& board = reply.json["board"];
    r.facts = board.isObject() ? board : Json::Value(Json::objectValue);
    const Json::Value& playsMedia = board.isObject() ? board["playsMedia"] : Json::Value::nullSingleton();
    r.playsMedia = !playsMedia.isBool() || playsMedia.asBool();
    bool unchanged = reply.json["unchanged"].isBool() && reply.json["unchanged"].asBool();
    if (!(unchanged && cached != listings.end())) {
        Listing l;
        const Json::Value& generation = reply.json["generation"];
        l.generation = generation.isString() ? generation.asString() : "";
        l.folders = reply.json["folders"];
        listings[b.address] = l;
    }
    ShowManifest::Role role;
    role.playsMedia = r.playsMedia;
    role.runsPlaylists = b.runsPlaylists;
    std::vector<ShowPlan::Needed> needed = plan.For(role);
    r.needed = needed.size();
    for (const auto& n : needed) r.neededBytes += n.size;
    Compare(needed, listings[b.address].folders, r.missing, r.different);
    return r;
}

std::vector<ReadinessCheck::BoardReport> ReadinessCheck::Check(const std::string& only) {
    std::lock_guard<std::mutex> l(checkLock);
    std::vector<ShowPlan::Board> boards = sources.boards ? sources.boards() : std::vector<ShowPlan::Board>();
    ShowPlan plan = ShowPlan::Load(sources.mediaDir, hashes);
    std::vector<BoardReport> reports;
    for (const ShowPlan::Board& b : boards) {
        if (!only.empty() && b.address != only && b.hostname != only) continue;
        reports.push_back(CheckBoard(b, plan));
    }
    problems = plan.Problems();
    hashes.Save();
    if (only.empty()) {
        UpdateWarnings(reports);
        for (auto it = listings.begin(); it != listings.end();) {
            bool present = std::any_of(boards.begin(), boards.end(),
                                       [&](const ShowPlan::Board& b) { return b.address == it->first; });
            it = present ? std::next(it) : listings.erase(it);
        }
    }
    return reports;
}

Json::Value ReadinessCheck::ReportJson(const std::vector<BoardReport>& reports) {
    Json::Value out;
    Json::Value& list = out["remotes"] = Json::Value(Json::arrayValue);
    for (const auto& r : reports) list.append(r.ToJson());
    Json::Value& p = out["problems"] = Json::Value(Json::arrayValue);
    {
        std::lock_guard<std::mutex> l(checkLock);
        for (const auto& text : problems) p.append(text);
    }
    out["checked"] = Json::Int64(sources.clock ? sources.clock() : time(nullptr));
    return out;
}

void ReadinessCheck::UpdateWarnings(const std::vector<BoardReport>& reports) {
    std::set<std::string> now;
    for (const auto& r : reports) {
        std::string w = WarningFor(r);
        if (!w.empty()) now.insert(w);
    }
    std::lock_guard<std::mutex> l(warningsLock);
    for (const auto& w : raised)
        if (!now.count(w)) WarningHolder::RemoveWarning(w);
    for (const auto& w : now)
        if (!raised.count(w)) {
            WarningHolder::AddWarning(w);
            LogWarn(VB_SYNC, "%s\n", w.c_str());
        }
    raised = now;
}

std::string ReadinessCheck::ShowStamp() {
    struct stat st;
    std::string schedule = sources.mediaDir + "/config/schedule.json";
    std::string stamp = BoardFiles::Generation(sources.mediaDir);
    if (stat(schedule.c_str(), &st) == 0)
        stamp += " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                 std::to_string(st.st_mtim.tv_nsec);
    return stamp;
}

void ReadinessCheck::Start() {
    if (thread.joinable()) return;
    {
        std::lock_guard<std::mutex> l(wakeLock);
        stopping = false;
    }
    cancel = false;
    thread = std::thread([this] {
        try {
            Run();
        } catch (const std::exception& e) {
            LogErr(VB_SYNC, "The check of the remotes' show files stopped: %s\n", e.what());
        }
    });
}

void ReadinessCheck::Stop() {
    cancel = true;
    {
        std::lock_guard<std::mutex> l(wakeLock);
        stopping = true;
    }
    wakeCV.notify_all();
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> l(warningsLock);
    for (const auto& w : raised) WarningHolder::RemoveWarning(w);
    raised.clear();
}

void ReadinessCheck::Wake() {
    {
        std::lock_guard<std::mutex> l(wakeLock);
        woken = true;
    }
    wakeCV.notify_all();
}

void ReadinessCheck::Run() {
    time_t lastPoll = 0;
    std::string lastStamp;
    std::set<std::string> known;
    std::pair<time_t, std::string> lastLead{0, ""};
    for (;;) {
        bool copied;
        {
            std::unique_lock<std::mutex> l(wakeLock);
            wakeCV.wait_for(l, std::chrono::seconds(2), [this] { return stopping || woken; });
            if (stopping) return;
            copied = woken;
            woken = false;
        }
        time_t now = sources.clock ? sources.clock() : time(nullptr);
        bool due = copied || now - lastPoll >= kPollSeconds;
        std::string stamp = ShowStamp();
        if (stamp != lastStamp) {
            due = true;
            lastStamp = stamp;
        }
        std::vector<ShowPlan::Board> boards =
            sources.boards ? sources.boards() : std::vector<ShowPlan::Board>();
        for (const auto& b : boards)
            if (known.insert(b.address).second) due = true;
        time_t start = 0;
        std::string playlist;
        // Said once per coming start, once there are remotes to speak of.
        bool lead = !boards.empty() && sources.schedule &&
                    NextStart(sources.schedule(), now, start, playlist) && start - now <= kLeadSeconds &&
                    std::make_pair(start, playlist) != lastLead;
        if (!due && !lead) continue;
        std::vector<BoardReport> reports = Check();
        lastPoll = now;
        if (!lead) continue;
        lastLead = {start, playlist};
        size_t unready =
            std::count_if(reports.begin(), reports.end(), [](const BoardReport& r) { return !r.ready(); });
        if (unready == 0)
            LogInfo(VB_SYNC, "Show check before '%s' at %s: all %zu remotes are ready\n", playlist.c_str(),
                    timeText(start).c_str(), reports.size());
        else
            LogWarn(VB_SYNC, "Show check before '%s' at %s: %zu of %zu remotes are not ready\n",
                    playlist.c_str(), timeText(start).c_str(), unready, reports.size());
    }
}
