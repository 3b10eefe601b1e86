/*
 * Loads a playlist document (or builds one from a single .lseq sequence) into three sections of
 * entries: lead-in, main playlist and lead-out. It then walks those entries on the main loop's
 * Process() ticks, following branches, loop counts, stop requests, pauses and playlists inserted
 * to play next or at once. Load() goes through Cleanup(), then LoadJSONIntoPlaylist(),
 * LoadSubPlaylist() and LoadPlaylistEntry(), then NumberEntries(). Play() loads, places the start
 * position, and hands off to Start() and StartEntry(). Process() passes each finished entry to
 * HandleFinishedEntry(), then Advance(), then EndOfSection(). The global `playlist` points at the
 * playlist in charge; inserted playlists run as children, and finished ones wait in PL_CLEANUPS
 * until the outermost Process() deletes them.
 */
#include "playlist/Playlist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>

#include "channeloutput/LSEQFile.h"
#include "channeloutput/Sequence.h"
#include "commands/CommandManager.h"
#include "common.h"
#include "mediaoutput/MediaOutput.h"
#include "mqtt/MosquittoClient.h"
#include "platform/Logging.h"
#include "platform/PluginManager.h"
#include "platform/Warnings.h"
#include "playlist/PlaylistEntries.h"
#include "playlist/PlaylistEntryBase.h"
#include "playlist/PlaylistFront.h"
#include "playlist/PlaylistValues.h"
#include "settings.h"

// The playlist in charge. SwitchToInsertedPlaylist() moves it to a child, and SetIdle() moves it
// back to the parent when the child ends.
Playlist* playlist = nullptr;
// Playlists that are no longer in charge and wait for deletion. AddToCleanups() and
// IsPendingCleanup() touch it only under cleanupsLock, and DeleteFinishedPlaylists() drains it.
std::list<Playlist*> PL_CLEANUPS;

namespace {

// PL_CLEANUPS is appended to from whichever thread stops an inserted
// playlist and drained by the main loop.
std::mutex cleanupsLock;

// A Process() may hand over to an inserted playlist and call its Process()
// while still on the stack itself; finished playlists are only deleted by
// the outermost call.
int processDepth = 0;

// Counts nested Process() calls for their lifetime. The destructor undoes the increment on every
// return path, including the early returns into an inserted playlist's Process().
struct ProcessDepthGuard {
    ProcessDepthGuard() { processDepth++; }
    ~ProcessDepthGuard() { processDepth--; }
    // True only for the first Process() on the stack. A nested call made after a hand-over sees 2
    // or more.
    bool outermost() const { return processDepth == 1; }
};

// Playlist files are read whole; anything this large is not a playlist.
const off_t MAX_PLAYLIST_FILE_BYTES = 32 * 1024 * 1024;
// A playlist that includes itself several times grows exponentially before
// the depth cut; these bound the work of one load.
const int MAX_NESTED_LOADS = 1000;
// Total entries over all three sections, sub-playlist entries included. LoadJSONIntoPlaylist()
// stops adding entries once the cap is reached.
const size_t MAX_ENTRIES = 100000;

// Formats a modification time for the log. ctime_r() needs a buffer of at least 26 bytes, which 64
// covers. A failed conversion gives "".
std::string TimeText(time_t t) {
    char buf[64];
    if (!ctime_r(&t, buf)) return "";
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

bool StatFile(const std::string& path, struct stat& st) {
    // An empty path counts as missing without a call to stat().
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

// The keyword map passed with each PLAYLIST_* preset, so presets can refer to the playlist's name.
std::map<std::string, std::string> NameKeyword(const std::string& name) {
    return {{"PLAYLIST_NAME", name}};
}

}  // namespace

// ---------------------------------------------------------------- lifecycle

Playlist::Playlist(Playlist* parent) : parentPlaylist(parent) {
    // Puts the new playlist in the idle state. Passing false keeps SetIdle() from handing control
    // to `parent`, and its Cleanup() gives the sections and counters their empty values. `name` is
    // still empty, so no PLAYLIST_STOPPED preset fires.
    SetIdle(false);
    SetRepeat(0);
    RegisterMqttCallbacks();
}

// Constructs a playlist for checking only. It does not go through SetIdle() or register MQTT
// callbacks, so a check cannot publish, fire presets or receive topics.
Playlist::Playlist(CheckOnly) {}

// Validates a document without playing it by loading it into a scratch playlist. Problems reported
// while `collect` lives are returned; a non-object document gives a single problem at once.
std::vector<ConfigProblem> Playlist::Check(const Json::Value& doc) {
    std::vector<ConfigProblem> problems;
    if (!doc.isObject()) {
        problems.push_back({"", "a playlist is a JSON object", false});
        return problems;
    }
    Playlist scratch{CheckOnly()};
    // The filename only names the document in reports. When "name" is missing or not a string, the
    // reports use an empty name.
    scratch.filename = doc["name"].isString() ? doc["name"].asString() : "";
    PlaylistValues::Collect collect(problems, true);
    // Load() takes a non-const reference and may add a "name" member, so it gets a copy and the
    // caller's document stays as it was.
    Json::Value copy = doc;
    scratch.Load(copy);
    return problems;
}

// The MQTT callbacks capture `this`, so they must be removed before the object goes away or a
// later message would reach a deleted playlist.
Playlist::~Playlist() {
    if (mqtt) {
        for (int id : mqttCallbackIds) mqtt->RemoveCallback(id);
    }
    mqttCallbackIds.clear();
    // Deletes every entry of the three sections; the playlist owns them.
    DeleteSections();
}

// Registers handlers for the three deprecated absolute topics. Each handler strips the topic
// prefix and passes the rest to MQTTHandler().
void Playlist::RegisterMqttCallbacks() {
    if (!mqtt) {
        LogDebug(VB_PLAYLIST, "Not registered MQTT Callbacks for Playlist. MQTT Not configured. \n");
        return;
    }
    auto cb = [this](const std::string& topic, const std::string& payload) {
        LogInfo(VB_PLAYLIST, "Received deprecated MQTT Topic: '%s' \n", topic.c_str());
        // "/playlist/" is 10 characters long, so "/playlist/name/set" becomes "name/set", one of
        // the forms MQTTHandler() accepts as deprecated. A topic of 10 characters or fewer gives
        // "".
        std::string rest = topic.size() > 10 ? topic.substr(10) : "";
        MQTTHandler(rest, payload);
    };
    for (const char* t : {"/playlist/name/set", "/playlist/repeat/set", "/playlist/sectionPosition/set"}) {
        // The ids are kept so the destructor can remove exactly these callbacks.
        mqttCallbackIds.push_back(mqtt->AddCallback(t, cb));
    }
}

void Playlist::MqttPublish(const std::string& topic, const std::string& value) {
    if (mqtt) mqtt->Publish(topic, value, false, 1);
}

void Playlist::MqttPublish(const std::string& topic, int value) {
    if (mqtt) mqtt->Publish(topic, value, false, 1);
}

// Reports an action to plugins together with the current section and the position within it.
void Playlist::PluginCallback(const char* action) {
    PluginManager::INSTANCE.playlistCallback(GetInfo(), action, currentSectionName, sectionPosition);
}

// Deletes the playlists queued in PL_CLEANUPS. Only the outermost Process() calls this, so no
// frame lower on the stack still uses one of them.
void Playlist::DeleteFinishedPlaylists() {
    std::list<Playlist*> done;
    {
        std::lock_guard<std::mutex> l(cleanupsLock);
        // Swapping takes the whole list in one step and releases cleanupsLock before any delete.
        // AddToCleanups() from another thread then never waits on a delete.
        done.swap(PL_CLEANUPS);
    }
    for (Playlist* p : done) {
        // Wait for any other thread still inside one of its locked calls.
        p->playlistMutex.lock();
        p->playlistMutex.unlock();
        delete p;
    }
}

// Queues a playlist at most once, so DeleteFinishedPlaylists() never deletes the same pointer
// twice.
static void AddToCleanups(Playlist* p) {
    std::lock_guard<std::mutex> l(cleanupsLock);
    for (Playlist* q : PL_CLEANUPS)
        if (q == p) return;
    PL_CLEANUPS.push_back(p);
}

// ------------------------------------------------------------------ loading

std::string Playlist::PlaylistPathFor(const std::string& playlistName) {
    // Names come from the network (commands, MQTT, sync): "../x" or an
    // absolute path gives "", which no file has.
    if (playlistName.empty() || playlistName[0] == '/') return "";
    // Returns the path below the playlists media directory, or "" when ConfinedPath() refuses the
    // name. Callers treat "" as "no such file".
    std::string path = ConfinedPath(getLyrMediaDir("/playlists"), playlistName + ".json");
    if (path.empty()) LogErr(VB_PLAYLIST, "Refusing playlist name '%s'\n", playlistName.c_str());
    return path;
}

// Loads by name and returns 1 on success. A name ending in ".lseq" is resolved as a sequence and
// wrapped in a generated one-entry playlist; any other name is read from the playlists folder.
int Playlist::Load(const char* nameIn) {
    std::string requested = nameIn ? nameIn : "";
    LogDebug(VB_PLAYLIST, "Playlist::Load(%s)\n", requested.c_str());
    // Published before the lock is taken, so status shows the requested name even while another
    // call holds the playlist.
    MqttPublish("playlist/name/status", requested);

    std::lock_guard<std::recursive_mutex> l(playlistMutex);
    Json::Value root;
    if (endsWith(requested, ".lseq")) {
        filename = Sequence::resolvePath(requested);
        if (!filename.empty()) root = BuildOnTheFlyPlaylist(requested);
    } else {
        filename = PlaylistPathFor(requested);
        if (!filename.empty()) root = LoadJSON(filename.c_str());
    }
    // A hand-written file may leave out "name"; the playlist is still known
    // by the name it was started with (presets and status need one).
    if (root.isObject() && !root["name"].isString()) root["name"] = requested;
    // An unreadable or refused file still goes through Load(root). That empties the previous
    // entries, so nothing old plays on, and the result is 0.
    if (root.isNull()) {
        Load(root);
        return 0;
    }
    return Load(root);
}

// Builds a playlist that plays one sequence with no repeat. The generated entry is type "both"
// when the sequence's "mf" header names a media file that can be found, and type "sequence"
// otherwise.
Json::Value Playlist::BuildOnTheFlyPlaylist(const std::string& seqName) {
    Json::Value root(Json::objectValue);
    root["name"] = seqName;
    root["repeat"] = 0;
    root["loopCount"] = 0;

    std::string mediaName;
    LSEQFile* seq = LSEQFile::openLSEQFile(filename);
    if (seq) {
        const LSEQFile::VariableHeader* mf = seq->findVariableHeader("mf");
        if (mf) {
            std::string text = mf->text();
            // Takes the last path component. Any forward slash wins over backslashes:
            // "C:\shows\song.mp3" gives "song.mp3", and "a\b/c.mp3" gives "c.mp3".
            size_t slash = text.rfind('/');
            size_t bslash = text.rfind('\\');
            if (slash != std::string::npos) {
                mediaName = text.substr(slash + 1);
            } else if (bslash != std::string::npos) {
                mediaName = text.substr(bslash + 1);
            } else {
                mediaName = text;
            }
            if (!mediaName.empty()) {
                // Returns the raw or the cleaned name, whichever exists in the music or video
                // folders. When neither exists it returns "", and the entry falls back to a plain
                // sequence.
                std::string found = sanitizeMediaName(mediaName);
                if (found.empty()) {
                    std::string warning = "lseq \"" + seqName + "\" lists a media file of \"" + mediaName +
                                          "\" but it can not be found";
                    WarningHolder::AddWarningTimeout(warning, 60);
                    LogWarn(VB_PLAYLIST, "%s\n", warning.c_str());
                }
                mediaName = found;
            }
        }
        // openLSEQFile() hands back an object the caller must delete; it is only read here for the
        // header.
        delete seq;
    }

    Json::Value entry(Json::objectValue);
    if (!mediaName.empty()) {
        entry["type"] = "both";
        entry["mediaName"] = mediaName;
        LogInfo(VB_PLAYLIST, "Generated an on-the-fly playlist for %s/%s\n", seqName.c_str(),
                mediaName.c_str());
    } else {
        entry["type"] = "sequence";
        LogInfo(VB_PLAYLIST, "Generated an on-the-fly playlist for %s\n", seqName.c_str());
    }
    entry["enabled"] = 1;
    entry["playOnce"] = 0;
    entry["sequenceName"] = seqName;
    entry["videoOut"] = "--Default--";
    root["mainPlaylist"].append(entry);
    return root;
}

// Reads and parses a JSON file, giving a null value on any failure. A file over
// MAX_PLAYLIST_FILE_BYTES is refused before it is read.
Json::Value Playlist::LoadJSON(const char* path) {
    LogDebug(VB_PLAYLIST, "Playlist::LoadJSON(%s)\n", path);
    std::string p = path ? path : "";
    struct stat st;
    bool exists = StatFile(p, st);
    if (exists && st.st_size > MAX_PLAYLIST_FILE_BYTES) {
        LogErr(VB_PLAYLIST, "Playlist file %s is too large (%lld bytes)\n", p.c_str(), (long long)st.st_size);
        LogErr(VB_PLAYLIST, "Error loading %s\n", p.c_str());
        return Json::Value();
    }
    Json::Value root;
    if (!exists || !LoadJsonFromFile(p, root)) {
        // Missing sub-playlists are reported by the caller, so quiet mode leaves only this log
        // line out.
        if (!PlaylistValues::Quiet()) LogErr(VB_PLAYLIST, "Error loading %s\n", p.c_str());
        return Json::Value();
    }
    // Only a load of this playlist's own file records its time. Sub-playlist files read through
    // here do not change the time that FileHasBeenModified() compares against.
    if (p == filename) {
        LogDebug(VB_PLAYLIST, "Playlist Last Modified: %s\n", TimeText(st.st_mtime).c_str());
        fileTime = st.st_mtime;
        fileTimeNs = st.st_mtim.tv_nsec;
    }
    return root;
}

// Replaces all entries and settings with those in `root` and always returns 1. Null or non-object
// input leaves an empty playlist. Position state is reset, so Start() must run before Process()
// can find a current entry.
int Playlist::Load(Json::Value& root) {
    LogDebug(VB_PLAYLIST, "Playlist::Load(JSON)\n");
    std::lock_guard<std::recursive_mutex> l(playlistMutex);
    Cleanup();

    static const Json::Value emptyDoc(Json::objectValue);
    if (!root.isNull() && !root.isObject()) {
        LogErr(VB_PLAYLIST, "Playlist %s is not a JSON object; it has no entries\n", filename.c_str());
    }
    // Reading through an empty object lets every lookup below fall back to its default instead of
    // failing on a wrong document type.
    const Json::Value& doc = root.isObject() ? root : emptyDoc;
    const std::string where = filename.empty() ? std::string("(JSON)") : filename;

    // Each At sets the document location that PlaylistValues reports carry while the At lives: ""
    // for the top level here, and a section path inside each block below.
    PlaylistValues::At top("");
    name = PlaylistValues::Text(doc, "name", "", where);
    desc = PlaylistValues::Text(doc, "desc", "", where);
    repeat = PlaylistValues::Int(doc, "repeat", 0, where);
    loopCount = PlaylistValues::Int(doc, "loopCount", 0, where);
    subPlaylistDepth = 0;
    // The depth and the nested-load budget count within this one load only, so a reload starts
    // both from zero.
    nestedLoads = 0;
    playlistInfo = doc.isMember("playlistInfo") ? doc["playlistInfo"] : Json::Value();

    if (doc.isMember("leadIn")) {
        LogDebug(VB_PLAYLIST, "Loading LeadIn:\n");
        PlaylistValues::At at("/leadIn");
        LoadJSONIntoPlaylist(leadIn, doc["leadIn"]);
    }
    if (doc.isMember("mainPlaylist")) {
        LogDebug(VB_PLAYLIST, "Loading MainPlaylist:\n");
        PlaylistValues::At at("/mainPlaylist");
        LoadJSONIntoPlaylist(mainPlaylist, doc["mainPlaylist"]);
    }
    if (doc.isMember("leadOut")) {
        LogDebug(VB_PLAYLIST, "Loading LeadOut:\n");
        PlaylistValues::At at("/leadOut");
        LoadJSONIntoPlaylist(leadOut, doc["leadOut"]);
    }
    // Positions must be renumbered after any load or shuffle. The status and millisecond lookups
    // below match entries by playlistPosition.
    NumberEntries();

    // Read after the sections, but only stored here. The shuffle itself is done by Play(),
    // ReloadPlaylist() and EndOfSection().
    random = PlaylistValues::Int(doc, "random", 0, where);
    sectionPosition = 0;
    currentSection = nullptr;
    if (WillLog(LOG_DEBUG, VB_PLAYLIST)) Dump();
    return 1;
}

// Gives each entry a 0-based position across the three sections in order. With 2 lead-in entries,
// the first main entry is 2 and the first lead-out entry follows the last main entry.
void Playlist::NumberEntries() {
    int pos = 0;
    for (auto* section : {&leadIn, &mainPlaylist, &leadOut})
        for (PlaylistEntryBase* e : *section) e->playlistPosition = pos++;
}

// Total entries in the three sections; 0 means nothing can start.
size_t Playlist::EntryCount() const {
    return leadIn.size() + mainPlaylist.size() + leadOut.size();
}

// Appends one JSON section's entries to `section`. A "playlist" element splices that playlist's
// entries into the same section instead of adding an entry. Anything other than an array is
// reported and skipped. The result is always true.
bool Playlist::LoadJSONIntoPlaylist(std::vector<PlaylistEntryBase*>& section, const Json::Value& entries) {
    if (!entries.isArray()) {
        PlaylistValues::Report(
            "", "Playlist " + filename + ": a section is not a list of entries; it is ignored");
        return true;
    }
    // Captured before the loop: the At below changes the current place for each element, and each
    // element's pointer must be built from the section's own path.
    const std::string section0 = PlaylistValues::Place();
    for (Json::ArrayIndex i = 0; i < entries.size(); i++) {
        const Json::Value& element = entries[i];
        PlaylistValues::At at(JsonPointer(section0, i));
        // The cap is checked before every element, sub-playlists included, so a deep include stops
        // adding entries as soon as the limit is reached.
        if (EntryCount() + section.size() >= MAX_ENTRIES) {
            PlaylistValues::Report("", "Playlist " + filename + " has more than " +
                                           std::to_string(MAX_ENTRIES) + " entries; the rest is ignored");
            return true;
        }
        if (element.isObject() && element["type"].isString() && element["type"].asString() == "playlist") {
            LoadSubPlaylist(section, element);
            continue;
        }
        PlaylistEntryBase* e = LoadPlaylistEntry(element);
        if (e) section.push_back(e);
    }
    return true;
}

// Inlines a sub-playlist's lead-in, main and lead-out entries, in that order, into the caller's
// section. The depth limit stops self-inclusion, and `nestedLoads` limits how many files one load
// may read overall.
void Playlist::LoadSubPlaylist(std::vector<PlaylistEntryBase*>& section, const Json::Value& element) {
    std::string subName = element["name"].isString() ? element["name"].asString() : "";
    // Incremented before the checks and decremented after all of them, so every branch leaves the
    // depth as it found it.
    subPlaylistDepth++;
    if (subPlaylistDepth >= PLAYLIST_MAX_SUB_DEPTH) {
        PlaylistValues::Report(
            "name",
            "Error, recursive playlist.  Sub-playlist depth exceeded 5 trying to include '" + subName + "'");
    } else if (subName.empty()) {
        PlaylistValues::Report("name",
                               "Playlist " + filename + ": a \"playlist\" entry has no \"name\"; skipped");
    } else if (++nestedLoads > MAX_NESTED_LOADS) {
        // Only the first load over the limit is reported; later ones are skipped without adding
        // more reports.
        if (nestedLoads == MAX_NESTED_LOADS + 1)
            PlaylistValues::Report("", "Playlist " + filename + " includes more than " +
                                           std::to_string(MAX_NESTED_LOADS) +
                                           " playlists; the rest are skipped");
    } else {
        // A name that PlaylistPathFor() refuses gives an empty path, which loads as null and is
        // reported as unreadable.
        Json::Value sub = LoadJSON(PlaylistPathFor(subName).c_str());
        if (sub.isObject()) {
            PlaylistValues::At within("in playlist '" + subName + "': ", true);
            for (const char* key : {"leadIn", "mainPlaylist", "leadOut"})
                if (sub.isMember(key)) LoadJSONIntoPlaylist(section, sub[key]);
        } else if (!sub.isNull()) {
            PlaylistValues::Report("", "Playlist " + subName + " is not a JSON object; it adds no entries");
        } else {
            PlaylistValues::Note("name", "Playlist " + subName + " can not be read");
        }
    }
    subPlaylistDepth--;
}

// Creates and initialises one entry from its JSON. It returns null, after a report, when the
// element is not an object, has no string type, has an unknown type, or its Init() fails or
// throws.
PlaylistEntryBase* Playlist::LoadPlaylistEntry(Json::Value entry) {
    if (!entry.isObject()) {
        PlaylistValues::Report("", "Playlist " + filename + ": an entry is not a JSON object; skipped");
        return nullptr;
    }
    if (!entry["type"].isString()) {
        PlaylistValues::Report("type", "Playlist " + filename + ": an entry has no \"type\"; skipped");
        return nullptr;
    }
    std::string type = entry["type"].asString();
    // The new entry is created with this playlist passed as its owner. It is deleted again below
    // if it cannot be used.
    PlaylistEntryBase* e = CreatePlaylistEntry(type, this, nullptr);
    if (!e) {
        PlaylistValues::Report("type", "Unknown Playlist Entry Type: " + type);
        return nullptr;
    }
    bool ok = false;
    // Lets the check below tell whether Init() already reported its own reason. The generic
    // message is only added when it did not, so one bad entry gives one report.
    size_t reported = PlaylistValues::ReportCount();
    try {
        ok = e->Init(entry);
    } catch (const std::exception& ex) {
        // A value of the wrong type in one entry must not take the rest down.
        PlaylistValues::Report("", "Playlist " + filename + ": bad value in a \"" + type + "\" entry (" +
                                       ex.what() + "); skipped");
        ok = false;
    }
    if (!ok && PlaylistValues::ReportCount() == reported)
        PlaylistValues::Report(
            "", "Playlist " + filename + ": a \"" + type + "\" entry can not be used; skipped");
    if (!ok) {
        delete e;
        return nullptr;
    }
    return e;
}

// True only when the file on disk is newer than the last load of it. Generated .lseq playlists
// have no file to watch, and a file that cannot be stat'ed counts as unchanged.
bool Playlist::FileHasBeenModified() {
    if (endsWith(filename, ".lseq")) return false;
    struct stat st;
    if (!StatFile(filename, st)) return false;
    LogDebug(VB_PLAYLIST, "Playlist Last Modified: %s\n", TimeText(st.st_mtime).c_str());
    // Nanoseconds too: an edit within the second of the last load counts.
    if (st.st_mtime != fileTime) return st.st_mtime > fileTime;
    return st.st_mtim.tv_nsec > fileTimeNs;
}

// Called only at section boundaries or on a graceful stop. A failed reload keeps the entries
// already loaded.
void Playlist::ReloadIfNeeded() {
    if (!FileHasBeenModified()) return;
    LogInfo(VB_PLAYLIST, "Playlist .json file has been modified, reloading playlist\n");
    if (!ReloadPlaylist()) LogErr(VB_PLAYLIST, "Error reloading playlist, continuing with existing copy.");
}

// Re-reads the file while keeping the running repeat, loop count, start time and name, because
// Load() runs Cleanup(), which clears them. The position is set to the start of the main playlist;
// callers that end elsewhere change the section afterwards. Returns 0 and changes nothing when the
// file is unreadable or not an object.
int Playlist::ReloadPlaylist() {
    LogDebug(VB_PLAYLIST, "Playlist::ReloadPlaylist()\n");
    std::lock_guard<std::recursive_mutex> l(playlistMutex);
    int savedRepeat = repeat;
    int savedLoopCount = loopCount;
    uint64_t savedStartTime = startTime;
    std::string savedName = name;
    std::string savedFilename = filename;

    Json::Value root = LoadJSON(filename.c_str());
    if (!root.isObject()) {
        // Either unreadable or not a playlist: keep playing what we have.
        return 0;
    }
    // A file that lost its "name" keeps the name already in use instead of becoming nameless.
    if (!root["name"].isString()) root["name"] = savedName;
    Load(root);
    filename = savedFilename;
    // The file's "random" value applies to the new entries just as it would at the start of play.
    if (random > 0) RandomizeMainPlaylist();
    repeat = savedRepeat;
    loopCount = savedLoopCount;
    startTime = savedStartTime;
    currentSectionName = "MainPlaylist";
    currentSection = &mainPlaylist;
    sectionPosition = 0;
    return 1;
}

// Reorders the main playlist at random. The new first entry is never the one that was last, so a
// repeating show does not play the same entry twice in a row across a loop.
void Playlist::RandomizeMainPlaylist() {
    if (!random || mainPlaylist.empty()) return;
    std::vector<PlaylistEntryBase*> scratch;
    scratch.swap(mainPlaylist);
    PlaylistEntryBase* lastBefore = scratch.back();
    bool first = true;
    // Picks one remaining entry at a time. The last entry left needs no draw and is appended after
    // the loop, so a one-entry list is returned unchanged.
    while (scratch.size() > 1) {
        size_t i = (size_t)rand() % scratch.size();
        while (first && scratch[i] == lastBefore) i = (size_t)rand() % scratch.size();
        first = false;
        mainPlaylist.push_back(scratch[i]);
        scratch.erase(scratch.begin() + (long)i);
    }
    mainPlaylist.push_back(scratch.front());
    NumberEntries();
}

// Deletes every entry and empties the sections. `preparedNext` is cleared first so nothing is left
// pointing into deleted entries.
void Playlist::DeleteSections() {
    preparedNext = nullptr;  // deleted with the rest
    for (auto* section : {&leadOut, &mainPlaylist, &leadIn}) {
        for (auto it = section->rbegin(); it != section->rend(); ++it) delete *it;
        section->clear();
    }
}

// Returns the playlist to an empty, unplaced state. `filename` and the MQTT callbacks are kept.
// Always returns 1.
int Playlist::Cleanup() {
    std::lock_guard<std::recursive_mutex> l(playlistMutex);
    DeleteSections();
    name = "";
    desc = "";
    repeat = 0;
    loopCount = 0;
    startTime = 0;
    sectionPosition = 0;
    startPosition = 0;
    currentSectionName = "New";
    currentSection = nullptr;
    return 1;
}

// Finds a media file by name in the music folder, then the video folder. In each folder the name
// is tried as given, then with unusual characters removed. It returns whichever name exists, not
// its path, or "" when none does.
std::string sanitizeMediaName(std::string mediaName) {
    LogDebug(VB_PLAYLIST, "Searching for Media File (%s)\n", mediaName.c_str());
    static const std::regex unusual("([^\\w\\s\\d\\-_~,;\\[\\]\\(\\).])");
    // Removes every character other than word characters, whitespace, digits, "-", "_", "~", ",",
    // ";", brackets, parentheses and ".". "a&b.mp3" becomes "ab.mp3".
    std::string cleaned = std::regex_replace(mediaName, unusual, "");

    struct Attempt {
        const char* folder;
        const std::string* candidate;
        const char* message;
    };
    const Attempt attempts[] = {
        {"/music/", &mediaName, "SanitizeMedia: Checking Raw Music (%s)\n"},
        {"/music/", &cleaned, "SanitizeMedia: Checking Cleaned Music (%s)\n"},
        {"/videos/", &mediaName, "SanitizeMedia: Checking Raw Video (%s)\n"},
        {"/videos/", &cleaned, "SanitizeMedia: Checking Clean Video (%s)\n"},
    };
    for (const Attempt& a : attempts) {
        // The folder string without its trailing slash, for example "/music", selects the media
        // directory. ConfinedPath() then gives "" for names that would leave it.
        std::string path =
            ConfinedPath(getLyrMediaDir(std::string(a.folder).substr(0, strlen(a.folder) - 1)), *a.candidate);
        LogDebug(VB_PLAYLIST, a.message, path.c_str());
        if (!path.empty() && FileExists(path)) return *a.candidate;
    }
    LogWarn(VB_PLAYLIST, "SanitizeMedia: Unable to find Media: (%s)\n", mediaName.c_str());
    return "";
}

// ------------------------------------------------------------------ running

int Playlist::IsPlaying() {
    // Paused counts as playing, as do both graceful stop states. Only idle and stopping-now do
    // not.
    return status == PLAYLIST_STATUS_PLAYING || status == PLAYLIST_STATUS_STOPPING_GRACEFULLY ||
           status == PLAYLIST_STATUS_STOPPING_AFTER_LOOP || status == PLAYLIST_STATUS_PAUSED;
}

// Null when no section is chosen or the position is outside it. Advance() can set the position one
// past the end, and then this is null until EndOfSection() picks a new section.
PlaylistEntryBase* Playlist::CurrentEntry() {
    if (!currentSection || sectionPosition < 0 || sectionPosition >= (int)currentSection->size())
        return nullptr;
    return (*currentSection)[sectionPosition];
}

// Starts the named playlist at `position` and returns Start()'s result. Position -2 means a random
// main entry, -1 means no position is set, and 0 or more is stored with SetPosition(). A negative
// `repeatIn` keeps the repeat setting.
int Playlist::Play(const char* nameIn, int position, int repeatIn, int scheduleEntryIn, int endPositionIn) {
    if (!nameIn || !*nameIn) return 0;
    std::string requested = nameIn;
    LogDebug(VB_PLAYLIST, "Playlist::Play('%s', %d, %d, %d)\n", requested.c_str(), position, repeatIn,
             scheduleEntryIn);
    std::lock_guard<std::recursive_mutex> l(playlistMutex);

    if (status == PLAYLIST_STATUS_PLAYING || status == PLAYLIST_STATUS_STOPPING_GRACEFULLY ||
        status == PLAYLIST_STATUS_STOPPING_AFTER_LOOP) {
        // Asking again for the file that is already running, with the same repeat and a set
        // position, restarts it at that position without reloading the file.
        if (PlaylistPathFor(requested) == filename && repeatIn == repeat && currentSection && position >= 0) {
            PlaylistEntryBase* e = CurrentEntry();
            if (e && e->IsPlaying()) e->Stop();
            sectionPosition = 0;
            SetPosition(position);
            status = PLAYLIST_STATUS_PLAYING;
            Start();
            return 1;
        }
        if (currentSection) {
            StopNow(1);
            // StopNow() on an inserted playlist has already handed control to its parent and
            // queued this one for deletion. The request then goes to the playlist now in charge,
            // which replaces the whole chain.
            if (playlist != this && IsPendingCleanup(this)) {
                // This was an inserted playlist and control went back to its
                // parent: the new playlist replaces the whole chain.
                return playlist ? playlist->Play(nameIn, position, repeatIn, scheduleEntryIn, endPositionIn)
                                : 0;
            }
            sleep(1);
        }
    }

    scheduleEntry = scheduleEntryIn;
    Load(requested.c_str());

    if (position == -2) {
        // With lead-in 2 and main 5, the result is 2 plus 0 to 4, so 2 to 6: always a main entry,
        // as a 0-based overall index. Main playlists of fewer than 3 entries start from the top
        // instead.
        if (mainPlaylist.size() >= 3) {
            position = (int)leadIn.size() + rand() % (int)mainPlaylist.size();
        } else {
            position = -1;
        }
    }
    // Shuffles only for a start from the top, so an explicit position still points at the entry it
    // named.
    if (position == 0 && random > 0) RandomizeMainPlaylist();
    if (position >= 0) SetPosition(position);
    if (repeatIn >= 0) SetRepeat(repeatIn);
    endPosition = endPositionIn;
    status = PLAYLIST_STATUS_PLAYING;

    // Fires PLAYLIST_STARTED only when Start() got an entry going. An empty playlist returns 0 and
    // is already idle.
    int started = Start();
    if (started == 1) CommandManager::INSTANCE.TriggerPreset("PLAYLIST_STARTED", NameKeyword(name));
    return started;
}

// Chooses section and position from `startPosition`, a 0-based overall index where 0 and below
// mean the beginning. With lead-in 1, main 3 and lead-out 1, value 2 gives main[1], and 5 or more
// falls back to the beginning.
void Playlist::PlaceAtStartPosition() {
    int li = (int)leadIn.size(), mi = (int)mainPlaylist.size(), lo = (int)leadOut.size();
    if (startPosition >= 1 && startPosition >= li + mi + lo) startPosition = 0;
    // The beginning is the first non-empty section. Start() has already checked that at least one
    // entry exists, so an empty lead-out is never chosen here.
    if (startPosition < 1) {
        sectionPosition = 0;
        if (li) {
            currentSection = &leadIn;
            currentSectionName = "LeadIn";
        } else if (mi) {
            currentSection = &mainPlaylist;
            currentSectionName = "MainPlaylist";
        } else {
            currentSection = &leadOut;
            currentSectionName = "LeadOut";
        }
        return;
    }
    if (startPosition < li) {
        currentSection = &leadIn;
        currentSectionName = "LeadIn";
        sectionPosition = startPosition;
    } else if (startPosition < li + mi) {
        currentSection = &mainPlaylist;
        currentSectionName = "MainPlaylist";
        sectionPosition = startPosition - li;
    } else {
        currentSection = &leadOut;
        currentSectionName = "LeadOut";
        sectionPosition = startPosition - li - mi;
    }
}

// Begins play from `startPosition` and returns 1. With no entries it goes idle and returns 0; for
// an inserted playlist, going idle hands control back to the parent.
int Playlist::Start() {
    LogDebug(VB_PLAYLIST, "Playlist::Start()\n");
    if (EntryCount() == 0) {
        SetIdle(true);
        return 0;
    }
    std::string previousState = currentState;
    status = PLAYLIST_STATUS_PLAYING;
    currentState = "playing";
    startTime = (uint64_t)GetTime();
    // Every Start() restarts the loop count, including a skip through StartAt().
    loop = 0;
    PlaceAtStartPosition();
    // Plugins get "start" when play begins and "playing" for a restart while already playing.
    PluginCallback(previousState != "playing" ? "start" : "playing");
    MqttPublish("status", currentState);
    PublishSection();
    StartEntry(CurrentEntry());
    LogDebug(VB_PLAYLIST, "Exiting Playlist::Start()\n");
    return 1;
}

void Playlist::PublishSection() {
    MqttPublish("playlist/section/status", currentSectionName);
    MqttPublish("playlist/sectionPosition/status", sectionPosition);
}

// Runs one tick: the current entry's own Process(), then any entries that have finished.
// Afterwards the next entry may be prepared. Returns 0 only when the position has left the
// section, and then the playlist is stopped. When an inserted playlist takes over, that playlist's
// result is returned.
int Playlist::Process() {
    ProcessDepthGuard depth;
    if (depth.outermost()) DeleteFinishedPlaylists();

    std::lock_guard<std::recursive_mutex> l(playlistMutex);
    PlaylistEntryBase* e = CurrentEntry();
    if (!e) {
        LogErr(VB_PLAYLIST, "Section position %d is outside of section %s\n", sectionPosition.load(),
               currentSectionName.c_str());
        StopNow(0);
        return 0;
    }

    if (!e->IsPaused()) {
        if (e->IsPlaying()) e->Process();
    } else if (!insertedPlaylist.empty()) {
        Playlist* next = SwitchToInsertedPlaylist(false);
        if (next) return next->Process();
    }

    // Entries that finish as soon as they start (commands, non-blocking
    // scripts, disabled entries) are passed in the same tick, but never more
    // than once round the whole playlist, so a playlist of nothing but such
    // entries cannot spin here.
    size_t budget = EntryCount() + 1;
    while (budget-- > 0) {
        e = CurrentEntry();
        if (!e || !e->IsFinished()) break;
        Playlist* next = nullptr;
        bool more = HandleFinishedEntry(e, next);
        if (next) return next->Process();
        if (!more) break;
        // Going idle, or a reload or branch handing control to another playlist, ends this tick;
        // the current entry would no longer be this playlist's to advance.
        if (status == PLAYLIST_STATUS_IDLE || playlist != this) break;
    }
    e = CurrentEntry();
    // The counter is reset only by StartEntry(), and the test is for equality, so preparing is
    // tried at most once per entry, after PREPARE_AFTER_TICKS ticks of it playing.
    if (e && e->IsPlaying() && !e->IsFinished() && ++ticksInEntry == PREPARE_AFTER_TICKS) PrepareNext();
    return 1;
}

// All entry starts go through here. A prepared entry that is not the one starting is unprepared,
// so prepared resources do not wait for an entry that will not play next.
void Playlist::StartEntry(PlaylistEntryBase* e) {
    if (preparedNext && preparedNext != e) preparedNext->Unprep();
    preparedNext = nullptr;
    ticksInEntry = 0;
    e->StartPlaying();
}

PlaylistEntryBase* Playlist::ExpectedNextEntry() {
    // Only the plain walk is foreseen: a stop, an end position, a playlist
    // waiting to be inserted or a reshuffle make the next entry a guess.
    if (status != PLAYLIST_STATUS_PLAYING || !currentSection || !insertedPlaylist.empty()) return nullptr;
    if (endPosition != -1 && endPosition < GetPosition()) return nullptr;  // the current one is the last
    int next = sectionPosition + 1;
    if (next < (int)currentSection->size()) return (*currentSection)[next];
    if (currentSection == &leadIn) {
        if (!mainPlaylist.empty()) return mainPlaylist[0];
        return leadOut.empty() ? nullptr : leadOut[0];
    }
    if (currentSection != &mainPlaylist) return nullptr;
    // Another main loop follows when repeat is set and either the loop count is 0 (no limit) or
    // loops remain. With loopCount 3 during loop 2, 3 < 3 is false, so the lead-out comes next;
    // EndOfSection() makes the same decision.
    bool again = repeat != 0 && (loopCount == 0 || loop + 1 < loopCount);
    // A per-loop shuffle decides the next first entry only at the end of the loop, so nothing is
    // prepared ahead.
    if (again) return random == 2 ? nullptr : mainPlaylist[0];
    return leadOut.empty() ? nullptr : leadOut[0];
}

// Opens the expected next entry ahead of time. Nothing is prepared when the next entry is unknown,
// already prepared, or of a type that cannot prepare ahead; only a successful Prep() is recorded.
void Playlist::PrepareNext() {
    PlaylistEntryBase* next = ExpectedNextEntry();
    if (!next || next->prepared || !next->CanPrepareAhead()) return;
    if (next->Prep()) {
        next->prepared = true;
        preparedNext = next;
    }
}

// Returns false when nothing more should happen in this tick.  `next` is set
// when an inserted playlist took over.
bool Playlist::HandleFinishedEntry(PlaylistEntryBase* e, Playlist*& next) {
    LogDebug(VB_PLAYLIST, "Playlist entry finished\n");
    if (WillLog(LOG_DEBUG, VB_PLAYLIST)) e->Dump();

    // A graceful stop ends the lead-in or main playlist as soon as its current entry finishes. A
    // lead-out already playing runs to its end by the normal path below.
    if (status == PLAYLIST_STATUS_STOPPING_GRACEFULLY &&
        (currentSection == &leadIn || currentSection == &mainPlaylist)) {
        ReloadIfNeeded();
        if (leadOut.empty()) {
            SetIdle(true);
        } else {
            LogInfo(VB_PLAYLIST, "Stopping Gracefully\n");
            SwitchToLeadOut();
        }
        return false;
    }

    if (endPosition != -1 && endPosition < GetPosition()) {
        // Reaching the end position ends this playlist, unless an inserted playlist is waiting;
        // that playlist then replaces this one in the chain.
        next = SwitchToInsertedPlaylist(true);
        if (next) return false;
        LogInfo(VB_PLAYLIST, "Stopping after end position\n");
        SetIdle(true);
        return false;
    }

    // An inserted playlist waiting from InsertPlaylistAsNext() takes over here, after the current
    // entry has finished. WillStopAfterCurrent()'s answer decides whether it replaces this one or
    // returns here afterwards.
    next = SwitchToInsertedPlaylist(WillStopAfterCurrent());
    if (next) return false;

    // The finished entry may be deleted by a reload below: read it first.
    Branch branch{e->GetNextBranchType(), e->GetNextSection(), e->GetNextItem(), e->GetNextData()};
    if (!Advance(branch)) return false;
    if (status == PLAYLIST_STATUS_IDLE) return false;
    PluginCallback("playing");
    PublishSection();
    return true;
}

// Moves to the entry after a finished one.  False when the playlist stopped
// or handed over and this tick is done.
bool Playlist::Advance(const Branch& branch) {
    int size = (int)currentSection->size();
    int index = sectionPosition + 1;
    switch (branch.type) {
        case 1:
            if (!branch.section.empty()) {
                LogInfo(VB_PLAYLIST, "Attempting Switch to %s section.\n", branch.section.c_str());
                if (branch.section == "leadIn") {
                    currentSection = &leadIn;
                    currentSectionName = "LeadIn";
                } else if (branch.section == "leadOut") {
                    currentSection = &leadOut;
                    currentSectionName = "LeadOut";
                } else {
                    currentSection = &mainPlaylist;
                    currentSectionName = "MainPlaylist";
                }
                size = (int)currentSection->size();
                index = branch.item;
                // An item outside the target section starts that section at its first entry,
                // instead of ending it.
                if (index < 0 || index >= size) index = 0;
            } else if (branch.item == -1) {
                index = sectionPosition + 1;
            } else if (branch.item >= size) {
                // An item at or past the end of the current section ends the section.
                index = size;
            } else {
                index = branch.item < 0 ? 0 : branch.item;
            }
            break;
        case 2:
            // Offsets count from the finished entry. From position 2, -5 gives 0; in a 4-entry
            // section, +10 gives 4, which ends the section.
            index = sectionPosition + branch.item;
            LogInfo(VB_PLAYLIST, "Attempting Offset Branch to section position %d\n", index);
            if (index < 0) {
                LogInfo(VB_PLAYLIST, "New position negative, branching to first position in section\n");
                index = 0;
            } else if (index > size) {
                LogInfo(VB_PLAYLIST, "Offset outside current section, ending section\n");
                index = size;
            }
            break;
        case 3:
            // The playlist is queued and this walk carries on to the next entry.
            // SwitchToInsertedPlaylist() starts the queued playlist when it next runs.
            if (!branch.data.empty()) InsertPlaylistImmediate(branch.data, 0, -1);
            break;
        default:
            break;
    }

    if (index >= 0 && index < size) {
        sectionPosition = index;
        StartEntry((*currentSection)[index]);
        return true;
    }
    // One past the end: CurrentEntry() is null until EndOfSection() chooses the next section or
    // goes idle.
    sectionPosition = size;
    return EndOfSection();
}

// Moves on from a section that has run out. The lead-in goes to main, then lead-out; the lead-out
// goes idle; main loops again or goes to lead-out. Returns false only when a stop-after-loop ends
// the main playlist; the caller then ends the tick.
bool Playlist::EndOfSection() {
    if (currentSection == &leadIn) {
        LogInfo(VB_PLAYLIST, "At end of leadIn.\n");
        ReloadIfNeeded();
        if (!mainPlaylist.empty()) {
            SwitchToMainPlaylist();
        } else if (!leadOut.empty()) {
            SwitchToLeadOut();
        } else {
            LogInfo(VB_PLAYLIST, "No more playlist entries, switching to idle.\n");
            SetIdle(true);
        }
        return true;
    }
    if (currentSection != &mainPlaylist) {
        LogInfo(VB_PLAYLIST, "No more playlist entries, switching to idle.\n");
        SetIdle(true);
        return true;
    }

    loop++;
    // Every loop of a looping show: at debug level, or a short loop's lines
    // are most of what a board writes to its card in a night.
    LogDebug(VB_PLAYLIST, "mainPlaylist loop now: %d\n", loop);
    // Counting completed loops: with repeat on and loopCount 2, loop becomes 1 after the first
    // pass and main repeats; it becomes 2 after the second pass and play moves on.
    if (repeat == 0 || (loopCount != 0 && loop >= loopCount)) {
        if (leadOut.empty()) {
            LogInfo(VB_PLAYLIST, "No more playlist entries, switching to idle.\n");
            SetIdle(true);
        } else {
            ReloadIfNeeded();
            SwitchToLeadOut();
        }
        return true;
    }
    // The file is re-read between loops, so edits take effect at the next loop. Any entry pointers
    // held from before are gone after this.
    ReloadIfNeeded();
    if (status == PLAYLIST_STATUS_STOPPING_AFTER_LOOP) {
        if (leadOut.empty()) {
            LogInfo(VB_PLAYLIST, "Stopping Gracefully after loop. Empty leadOut, setting to Idle state\n");
            SetIdle(true);
        } else {
            LogInfo(VB_PLAYLIST, "Stopping Gracefully after loop\n");
            SwitchToLeadOut();
        }
        return false;
    }
    if (loopCount != 0) {
        LogDebug(VB_PLAYLIST, "mainPlaylist repeating for another loop, %d <= %d\n", loop, loopCount);
    } else {
        LogDebug(VB_PLAYLIST, "mainPlaylist repeating for another loop, loopCount == 0\n");
    }
    if (random == 2) RandomizeMainPlaylist();
    // The reload may have replaced the entries, so the check is made on the new main list, not the
    // one that just ended.
    if (mainPlaylist.empty()) {
        // A reload emptied the main section.
        if (leadOut.empty()) {
            SetIdle(true);
        } else {
            SwitchToLeadOut();
        }
        return true;
    }
    currentSection = &mainPlaylist;
    currentSectionName = "MainPlaylist";
    sectionPosition = 0;
    StartEntry(mainPlaylist[0]);
    return true;
}

void Playlist::SwitchToMainPlaylist() {
    SwitchToSection("MainPlaylist", mainPlaylist);
}

void Playlist::SwitchToLeadOut() {
    SwitchToSection("LeadOut", leadOut);
}

// Starts the section's first entry; an empty section leaves the playlist idle.
void Playlist::SwitchToSection(const char* sectionName, std::vector<PlaylistEntryBase*>& section) {
    LogInfo(VB_PLAYLIST, "Switching to %s\n", sectionName);
    currentSectionName = sectionName;
    currentSection = &section;
    sectionPosition = 0;
    if (section.empty()) {
        SetIdle(true);
        return;
    }
    StartEntry(section[0]);
}

// True when the current entry is the last of its section and the walk would not continue in
// another section of this playlist as one show.
bool Playlist::WillStopAfterCurrent() {
    int size = currentSection ? (int)currentSection->size() : 0;
    if (sectionPosition + 1 < size) return false;
    if (currentSection == &leadIn) return !mainPlaylist.empty() || !leadOut.empty();
    if (currentSection == &mainPlaylist) return repeat ? false : !leadOut.empty();
    return true;
}

// Restarts play at a 1-based overall position: 1 is the first entry, and 0 or below also means the
// beginning. Start() resets the loop count and start time too.
int Playlist::StartAt(int target) {
    sectionPosition = 0;
    startPosition = target - 1;
    return Start();
}

void Playlist::StopCurrentEntry() {
    PlaylistEntryBase* e = CurrentEntry();
    if (e && e->IsPlaying()) e->Stop();
}

// Skips to the following entry by 1-based position. When the main playlist is repeating, the last
// main entry wraps to the first. With nothing after the current entry, only the current entry is
// stopped, and the normal walk then handles its end.
void Playlist::NextItem() {
    LogDebug(VB_PLAYLIST, "NextItem called for '%s'\n", name.c_str());
    std::lock_guard<std::recursive_mutex> l(playlistMutex);
    if (currentState == "idle" || status != PLAYLIST_STATUS_PLAYING) return;
    int p = GetPosition();
    int li = (int)leadIn.size(), mi = (int)mainPlaylist.size(), lo = (int)leadOut.size();
    int target = p + 1;
    bool haveTarget = true;
    if (currentSection == &leadIn) {
        if (p >= li && mi == 0 && lo == 0) haveTarget = false;
    } else if (currentSection == &mainPlaylist) {
        if (p >= li + mi) {
            if (repeat) {
                // li + 1 is the first main entry. With lead-in 1 and main 3, stepping past
                // position 4 goes back to position 2.
                target = li + 1;
            } else if (lo == 0) {
                haveTarget = false;
            }
        }
    } else if (currentSection == &leadOut) {
        if (p >= li + mi + lo) haveTarget = false;
    } else {
        // With no section chosen, GetPosition() gives 0, so StartAt() begins from the top.
        target = p;
    }
    StopCurrentEntry();
    if (haveTarget) StartAt(target);
}

// Steps back one entry, or restarts the current one when nothing lies before it. The first main
// entry goes to the last main entry when repeating, or else to the last lead-in entry.
void Playlist::PrevItem() {
    LogDebug(VB_PLAYLIST, "PrevItem called for '%s'\n", name.c_str());
    std::lock_guard<std::recursive_mutex> l(playlistMutex);
    if (currentState == "idle" || status != PLAYLIST_STATUS_PLAYING) return;
    int p = GetPosition();
    int li = (int)leadIn.size(), mi = (int)mainPlaylist.size();
    int target = p;
    if (currentSection == &leadIn || currentSection == &leadOut) {
        // Positions are overall. With lead-in 0 and main 3, the first lead-out entry is position
        // 4, so it steps back to the last main entry, 3.
        if (p >= 2) target = p - 1;
    } else if (currentSection == &mainPlaylist) {
        if (p > li + 1) {
            target = p - 1;
        } else if (repeat) {
            target = li + mi;
        } else if (li > 0) {
            target = li;
        }
    }
    StopCurrentEntry();
    StartAt(target);
}

void Playlist::RestartItem() {
    LogDebug(VB_PLAYLIST, "RestartItem called for '%s'\n", name.c_str());
    std::lock_guard<std::recursive_mutex> l(playlistMutex);
    if (currentState == "idle" || status != PLAYLIST_STATUS_PLAYING) return;
    StopCurrentEntry();
    StartAt(GetPosition());
}

// 1-based overall position of the current entry. Idle, or no section chosen, gives 0. With lead-in
// 2 and main 5, lead-out[0] is position 8.
int Playlist::GetPosition() {
    // HTTP status threads ask while the main loop moves through the sections.
    std::lock_guard<std::recursive_mutex> l(playlistMutex);
    if (currentState == "idle") return 0;
    int li = (int)leadIn.size(), mi = (int)mainPlaylist.size();
    if (currentSection == &leadIn) return sectionPosition + 1;
    if (currentSection == &mainPlaylist) return li + sectionPosition + 1;
    if (currentSection == &leadOut) return li + mi + sectionPosition + 1;
    return 0;
}

// Stops the current entry at once and goes idle, handing control back to a parent if there is one.
// Always returns 1; an idle playlist is left as it is.
int Playlist::StopNow(int forced) {
    LogDebug(VB_PLAYLIST, "Playlist::StopNow(%d)\n", forced);
    if (status == PLAYLIST_STATUS_IDLE) return 1;
    // The preset runs before the lock is taken. Status is checked again under the lock because it
    // may have changed while this call waited.
    CommandManager::INSTANCE.TriggerPreset("PLAYLIST_STOPPING_NOW", NameKeyword(name));
    std::lock_guard<std::recursive_mutex> l(playlistMutex);
    if (status == PLAYLIST_STATUS_IDLE) return 1;
    status = PLAYLIST_STATUS_STOPPING_NOW;
    StopCurrentEntry();
    SetIdle(true);
    return 1;
}

int Playlist::StopGracefully(int forced, int afterCurrentLoop) {
    LogDebug(VB_PLAYLIST, "Playlist::StopGracefully(%d, %d)\n", forced, afterCurrentLoop);
    // An idle playlist has nothing to finish; marking it stopping would make
    // it look busy until the next tick tripped over the missing section.
    if (status == PLAYLIST_STATUS_IDLE || status == PLAYLIST_STATUS_STOPPING_NOW) return 1;
    // A paused entry never finishes, so it is resumed to let the graceful stop complete. Only the
    // playlist in charge resumes; a parent paused under a child resumes when that child ends.
    if (status == PLAYLIST_STATUS_PAUSED && playlist == this) Resume();
    if (afterCurrentLoop) {
        CommandManager::INSTANCE.TriggerPreset("PLAYLIST_STOPPING_AFTER_LOOP", NameKeyword(name));
        status = PLAYLIST_STATUS_STOPPING_AFTER_LOOP;
        currentState = "stoppingAfterLoop";
    } else {
        CommandManager::INSTANCE.TriggerPreset("PLAYLIST_STOPPING_GRACEFULLY", NameKeyword(name));
        status = PLAYLIST_STATUS_STOPPING_GRACEFULLY;
        currentState = "stoppingGracefully";
    }
    // The stop travels up the chain of parents, so that after the child's lead-out, control does
    // not return to a parent that plays on.
    if (parentPlaylist) parentPlaylist->StopGracefully(forced, afterCurrentLoop);
    return 1;
}

// Goes idle and empties the entries. With `returnToParent`, an inserted playlist gives control
// back to its parent and queues itself for deletion, while a top-level playlist sends blanking
// data through `sequence` when there is one. Idle status is published only when no parent plays
// on.
void Playlist::SetIdle(bool returnToParent) {
    // Fired before Cleanup(), which clears the name the preset needs.
    if (!name.empty()) CommandManager::INSTANCE.TriggerPreset("PLAYLIST_STOPPED", NameKeyword(name));
    status = PLAYLIST_STATUS_IDLE;
    currentState = "idle";
    Cleanup();
    PluginCallback("stop");

    if (parentPlaylist && returnToParent) {
        Playlist* parent = parentPlaylist;
        playlist = parent;
        // The parent is resumed before this playlist is queued for deletion. It must not touch its
        // own members after Process() next deletes it.
        parent->ResumeAfterChild();
        AddToCleanups(this);
        if (parent->status != PLAYLIST_STATUS_IDLE) return;
    } else if (!parentPlaylist && returnToParent) {
        if (sequence) sequence->SendBlankingData();
    }
    // A parent still playing owns the status topics, so idle is not published over it.
    if (parentPlaylist && parentPlaylist->status != PLAYLIST_STATUS_IDLE) return;

    MqttPublish("status", "idle");
    MqttPublish("playlist/name/status", "");
    MqttPublish("playlist/section/status", "");
    MqttPublish("playlist/sectionPosition/status", 0);
    MqttPublish("playlist/repeat/status", 0);
}

// A child playlist ended.  The parent may have been asked to stop gracefully
// while it waited paused; its paused entry must still go on, or it would
// wait forever.
void Playlist::ResumeAfterChild() {
    if (status == PLAYLIST_STATUS_PAUSED) {
        Resume();
        return;
    }
    PlaylistEntryBase* e = CurrentEntry();
    if (IsPlaying() && e && e->IsPaused()) e->Resume();
}

// Pauses the current entry. The playlist counts as paused only when the entry reports that it
// really paused; entry types that cannot pause leave the status unchanged.
void Playlist::Pause() {
    LogDebug(VB_PLAYLIST, "Playlist::Pause called on %s\n", name.c_str());
    if (!IsPlaying() || status == PLAYLIST_STATUS_PAUSED) return;
    PlaylistEntryBase* e = CurrentEntry();
    if (!e || !e->IsPlaying()) return;
    e->Pause();
    if (e->IsPaused()) {
        // A stop asked for before the pause still applies after it.
        statusBeforePause = status;
        status = PLAYLIST_STATUS_PAUSED;
    }
}

void Playlist::Resume() {
    LogDebug(VB_PLAYLIST, "Playlist::Resume called on %s\n", name.c_str());
    if (status != PLAYLIST_STATUS_PAUSED) return;
    PlaylistEntryBase* e = CurrentEntry();
    if (e) e->Resume();
    // Restores the state saved by Pause(), so a graceful stop asked for before the pause still
    // applies. Then the saved state is reset for the next pause.
    status = statusBeforePause;
    statusBeforePause = PLAYLIST_STATUS_PLAYING;
    MqttPublish("playlist/name/status", name);
}

// Queues a playlist to start when the current entry finishes. When idle it plays at once, with no
// repeat. A second request before the first is taken replaces it.
void Playlist::InsertPlaylistAsNext(const std::string& insertName, int position, int endPos) {
    std::lock_guard<std::recursive_mutex> l(playlistMutex);
    if (status == PLAYLIST_STATUS_IDLE) {
        Play(insertName.c_str(), position, 0, scheduleEntry, endPos);
        return;
    }
    insertedPlaylist = insertName;
    insertedStartPosition = position;
    insertedEndPosition = endPos;
}

void Playlist::InsertPlaylistImmediate(const std::string& insertName, int position, int endPos) {
    std::lock_guard<std::recursive_mutex> l(playlistMutex);
    if (status == PLAYLIST_STATUS_IDLE) {
        Play(insertName.c_str(), position, 0, scheduleEntry, endPos);
        return;
    }
    // Pausing the current entry is what lets Process() switch to the queued playlist on its next
    // tick instead of waiting for the entry to end.
    Pause();
    insertedPlaylist = insertName;
    insertedStartPosition = position;
    insertedEndPosition = endPos;
}

// Starts the queued playlist and makes it the playlist in charge. Returns null when none is queued
// or it could not start; this playlist then stays in charge. With `replaceThis` and a parent, the
// new playlist takes that parent and this one is queued for deletion.
Playlist* Playlist::SwitchToInsertedPlaylist(bool replaceThis) {
    if (insertedPlaylist.empty()) return nullptr;
    std::string insertName = insertedPlaylist;
    insertedPlaylist = "";

    // Started as this one's child first: if it fails, its SetIdle hands
    // control straight back here and the current playlist carries on.
    Playlist* next = new Playlist(this);
    next->Play(insertName.c_str(), insertedStartPosition, 0, scheduleEntry, insertedEndPosition);
    // A child that failed to start has already gone idle. That returned control here and queued
    // the child for deletion, so it is deleted now only if it is not already queued.
    if (!next->IsPlaying()) {
        playlist = this;
        if (!IsPendingCleanup(next)) delete next;
        return nullptr;
    }
    // Without a parent, this playlist stays the child's parent even when replacing was asked for,
    // so control comes back here when the child ends.
    if (replaceThis && parentPlaylist) {
        next->parentPlaylist = parentPlaylist;
        parentPlaylist = nullptr;
        AddToCleanups(this);
    }
    LogInfo(VB_PLAYLIST, "Switching to inserted playlist '%s'\n", next->name.c_str());
    playlist = next;
    return next;
}

bool Playlist::IsPendingCleanup(Playlist* p) {
    std::lock_guard<std::mutex> l(cleanupsLock);
    for (Playlist* q : PL_CLEANUPS)
        if (q == p) return true;
    return false;
}

// Stores the 0-based overall index that the next Start() uses through PlaceAtStartPosition().
void Playlist::SetPosition(int position) {
    startPosition = position;
    MqttPublish("playlist/position/status", position);
}

void Playlist::SetRepeat(int r) {
    repeat = r;
    MqttPublish("playlist/repeat/status", r);
}

// Ticks the media output under its own lock, separate from playlistMutex, so media processing does
// not wait on playlist changes.
void Playlist::ProcessMedia() {
    std::lock_guard<std::recursive_mutex> l(mediaOutputLock);
    if (mediaOutput) mediaOutput->Process();
}

// ------------------------------------------------------------------- status

std::string Playlist::DisplayName(std::string name) {
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    if (!endsWith(name, ".lseq")) {
        size_t dot = name.find_last_of('.');
        if (dot != std::string::npos) name.erase(dot);
    }
    return name;
}

Json::Value Playlist::GetCurrentEntry() {
    if (currentState == "idle") return Json::Value();
    PlaylistEntryBase* e = CurrentEntry();
    if (!e) return Json::Value();
    return e->GetConfig();
}

int Playlist::GetSize() {
    if (currentState == "idle") return 0;
    return (int)EntryCount();
}

// Summary for status readers. When idle, the name, settings and counters show empty or 0 values
// even if fields still hold something, and no entry status is added.
Json::Value Playlist::GetInfo() {
    Json::Value result(Json::objectValue);
    bool idle = currentState == "idle";
    result["currentState"] = idle ? std::string("idle") : currentState;
    result["name"] = idle ? std::string() : name;
    result["desc"] = idle ? std::string() : desc;
    result["repeat"] = idle ? 0 : repeat.load();
    result["loop"] = idle ? 0 : loop;
    result["loopCount"] = idle ? 0 : loopCount;
    result["random"] = idle ? 0 : random;
    result["blankBetweenSequences"] = 0;
    result["blankBetweenIterations"] = 0;
    result["blankAtEnd"] = idle ? 0 : blankAtEnd;
    result["size"] = GetSize();
    result["currentEntry"] = GetCurrentEntry();
    // What every status reader shows of the entry: the entry's own report.
    PlaylistEntryBase* e = idle ? nullptr : CurrentEntry();
    if (e) result["entryStatus"] = e->GetStatus().ToJSON();
    return result;
}

static Json::Value SectionConfig(const std::vector<PlaylistEntryBase*>& section) {
    Json::Value arr(Json::arrayValue);
    for (PlaylistEntryBase* e : section) arr.append(e->GetConfig());
    return arr;
}

// Full configuration: the summary plus each non-empty section's entry configs and the playlist's
// info. `random` is written again after GetInfo(), so the actual setting appears even when idle.
Json::Value Playlist::GetConfig() {
    Json::Value result = GetInfo();
    if (!leadIn.empty()) result["leadIn"] = SectionConfig(leadIn);
    if (!mainPlaylist.empty()) result["mainPlaylist"] = SectionConfig(mainPlaylist);
    if (!leadOut.empty()) result["leadOut"] = SectionConfig(leadOut);
    result["configTime"] = (Json::UInt64)time(nullptr);
    result["random"] = random;
    result["playlistInfo"] = playlistInfo;
    return result;
}

// Holds the lock for the whole build, so the sections cannot be replaced while their entries are
// read.
std::string Playlist::GetConfigStr() {
    std::lock_guard<std::recursive_mutex> l(playlistMutex);
    return SaveJsonToString(GetConfig(), "");
}

// MQTT status: the state, plus, unless idle, one active playlist listing the current entry's own
// MQTT status.
Json::Value Playlist::GetMqttStatusJSON() {
    std::lock_guard<std::recursive_mutex> l(playlistMutex);
    Json::Value result(Json::objectValue);
    result["status"] = currentState;
    Json::Value active(Json::arrayValue);
    if (currentState != "idle") {
        Json::Value pl(Json::objectValue);
        pl["name"] = name;
        pl["repeat"] = repeat.load();
        pl["description"] = desc;
        Json::Value items(Json::arrayValue);
        PlaylistEntryBase* e = CurrentEntry();
        if (e) items.append(e->GetMqttStatus());
        pl["currentItems"] = items;
        active.append(pl);
    }
    result["activePlaylists"] = active;
    return result;
}

// Finds the entry playing at `ms` from the start and leaves `ms` as the offset inside it. With
// lengths 10000 and 20000, 15000 gives position 1 and leaves 5000. Past the total it gives -1 and
// leaves 0.
int Playlist::FindPosForMS(uint64_t& ms) {
    for (auto* section : {&leadIn, &mainPlaylist, &leadOut}) {
        for (PlaylistEntryBase* e : *section) {
            uint64_t len = e->GetLengthInMS();
            if (ms < len) return e->playlistPosition;
            ms -= len;
        }
    }
    ms = 0;
    return -1;
}

static uint64_t SectionLength(const std::vector<PlaylistEntryBase*>& section) {
    uint64_t total = 0;
    for (PlaylistEntryBase* e : section) total += e->GetLengthInMS();
    return total;
}

// Milliseconds from the start of the whole playlist, summed from earlier sections, earlier entries
// of this section and the current entry's elapsed time. Fills the entry's 0-based position and the
// elapsed time inside it; idle or no entry gives 0 with position -1.
uint64_t Playlist::GetCurrentPosInMS(int& position, uint64_t& positionInEntry) {
    position = -1;
    positionInEntry = 0;
    if (currentState == "idle") return 0;
    PlaylistEntryBase* e = CurrentEntry();
    if (!e) return 0;
    uint64_t ms = 0;
    for (int i = 0; i < sectionPosition; i++) ms += (*currentSection)[i]->GetLengthInMS();
    position = e->playlistPosition;
    positionInEntry = e->GetElapsedMS();
    ms += positionInEntry;
    if (currentSection == &mainPlaylist) {
        ms += SectionLength(leadIn);
    } else if (currentSection == &leadOut) {
        ms += SectionLength(leadIn) + SectionLength(mainPlaylist);
    }
    return ms;
}

uint64_t Playlist::GetCurrentPosInMS() {
    int position;
    uint64_t inEntry;
    return GetCurrentPosInMS(position, inEntry);
}

// Milliseconds from the start of the playlist to the entry at this 0-based position. A position
// that no entry has gives the total length.
uint64_t Playlist::GetPosStartInMS(int position) {
    uint64_t ms = 0;
    for (auto* section : {&leadIn, &mainPlaylist, &leadOut}) {
        for (PlaylistEntryBase* e : *section) {
            if (e->playlistPosition == position) return ms;
            ms += e->GetLengthInMS();
        }
    }
    return ms;
}

// Fills the sequence and media names for the entry at this position. When no entry has it, both
// strings stay as the caller passed them.
void Playlist::GetFilenamesForPos(int position, std::string& seq, std::string& media) {
    for (auto* section : {&leadIn, &mainPlaylist, &leadOut}) {
        for (PlaylistEntryBase* e : *section) {
            if (e->playlistPosition != position) continue;
            EntryFilenames(e, seq, media);
            return;
        }
    }
}

std::string Playlist::ReplaceMatches(std::string text) {
    LogDebug(VB_PLAYLIST, "In: '%s'\n", text.c_str());
    LogDebug(VB_PLAYLIST, "Out: '%s'\n", text.c_str());
    return text;
}

void Playlist::Dump() {
    LogDebug(VB_PLAYLIST, "Playlist: %s\n", name.c_str());
    LogDebug(VB_PLAYLIST, "  Description      : %s\n", desc.c_str());
    LogDebug(VB_PLAYLIST, "  Repeat           : %d\n", repeat.load());
    LogDebug(VB_PLAYLIST, "  Loop Count       : %d\n", loopCount);
    LogDebug(VB_PLAYLIST, "  Current Section  : %s\n", currentSectionName.c_str());
    LogDebug(VB_PLAYLIST, "  Section Position : %d\n", sectionPosition.load());
    struct S {
        const std::vector<PlaylistEntryBase*>* section;
        const char* header;
        const char* none;
    };
    const S sections[] = {
        {&leadIn, "  Lead In:\n", "  Lead In          : (No Lead In)\n"},
        {&mainPlaylist, "  Main Playlist:\n", "  Main Playlist    : (No Main Playlist)\n"},
        {&leadOut, "  Lead Out:\n", "  Lead Out         : (No Lead Out)\n"},
    };
    for (const S& s : sections) {
        if (s.section->empty()) {
            LogDebug(VB_PLAYLIST, "%s", s.none);
            continue;
        }
        LogDebug(VB_PLAYLIST, "%s", s.header);
        for (PlaylistEntryBase* e : *s.section) e->Dump();
    }
}

// Handles a topic relative to "playlist/", such as "xmas/next". Stop topics also match the
// "ALLPLAYLISTS" prefix, and the three deprecated "…/set" forms arrive without a first segment.
// Returns false for topics it does not act on.
bool Playlist::MQTTHandler(std::string topic, std::string payload) {
    LogDebug(VB_PLAYLIST, "Playlist::MQTTHandler('%s', '%s') while playing '%s'\n", topic.c_str(),
             payload.c_str(), name.c_str());
    size_t slash = topic.find('/');
    if (slash == std::string::npos) {
        LogWarn(VB_PLAYLIST, "Ignoring Invalid playlist topic: playlist/%s\n", topic.c_str());
        return false;
    }
    // `rest` keeps the leading slash: "xmas/stop/now" gives "/stop/now".
    std::string rest = topic.substr(slash);
    // A payload that is not a number reads as 0 for the repeat and position topics.
    int number = (int)strtol(payload.c_str(), nullptr, 10);

    if (topic == "ALLPLAYLISTS/stop/now" || rest == "/stop/now") {
        StopRequested(PLAYLIST_STATUS_STOPPING_NOW);
    } else if (topic == "ALLPLAYLISTS/stop/graceful" || rest == "/stop/graceful") {
        StopRequested(PLAYLIST_STATUS_STOPPING_GRACEFULLY);
    } else if (topic == "ALLPLAYLISTS/stop/afterloop" || rest == "/stop/afterloop") {
        StopRequested(PLAYLIST_STATUS_STOPPING_AFTER_LOOP);
    } else if (rest == "/next") {
        NextItem();
    } else if (rest == "/prev") {
        PrevItem();
    } else if (rest == "/repeat") {
        SetRepeat(number);
    } else if (rest == "/startPosition") {
        SetPosition(number);
    } else if (topic == "name/set" || topic == "repeat/set" || topic == "sectionPosition/set") {
        LogInfo(VB_PLAYLIST, "playlist/%s is deprecated and will be removed in a future release\n",
                topic.c_str());
        if (topic == "name/set") {
            // Plays the payload name from the current section position with the current repeat.
            // For the playlist already running, Play() restarts it there without reloading.
            Play(payload.c_str(), sectionPosition, repeat, -1, -1);
        } else if (topic == "repeat/set") {
            SetRepeat(number);
        } else {
            SetPosition(number);
        }
    } else {
        LogWarn(VB_PLAYLIST, "Ignoring Invalid playlist topic: playlist/%s\n", topic.c_str());
        return false;
    }
    return true;
}

// Stops asked for over MQTT go through the front when this playlist is the
// one in charge, so that the forced stop is recorded like any other.
void Playlist::StopRequested(int how) {
    // Only the playlist in charge goes through the front. A playlist not in charge, such as a
    // parent waiting under a child, is stopped directly.
    PlaylistFront* front = playlist == this ? GetPlaylistFront() : nullptr;
    int afterLoop = how == PLAYLIST_STATUS_STOPPING_AFTER_LOOP ? 1 : 0;
    if (front) {
        if (how == PLAYLIST_STATUS_STOPPING_NOW) {
            front->StopNow(1);
        } else {
            front->StopGracefully(1, afterLoop);
        }
    } else if (how == PLAYLIST_STATUS_STOPPING_NOW) {
        StopNow(1);
    } else {
        StopGracefully(1, afterLoop);
    }
}
