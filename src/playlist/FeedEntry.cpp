/*
 * Builds and plays a "dynamic" entry. A JSON playlist document is read from a file, a URL or a
 * plug-in page, turned into child entries through the playlist, and those children are run one
 * after another. A fetch goes through `Fetch`, whose body is collected by `ProcessData`.
 * `ReadFromString` replaces the children and resets `m_currentEntry` to 0, and `Process` moves
 * through them. A plug-in is called in order: `prepNextItem` in `Prep`, `loadNextItem` when the
 * entry reads its document, and `startedNextItem` once the first child has started.
 */
#include "playlist/FeedEntry.h"

#include "common.h"
#include "platform/Logging.h"
#include "playlist/Playlist.h"
#include "playlist/PlaylistEntries.h"

// This is a long because `curl_easy_setopt` is variadic and CURLOPT_TIMEOUT reads a long.
static constexpr long HTTP_TIMEOUT_SECONDS = 5;

// Entry types a dynamic document may hold.
// The kinds a fetched document may make: the kinds table says.
static bool IsDynamicType(const std::string& t) {
    const EntryKind* k = FindEntryKind(t);
    return k && k->inDynamic;
}

FeedEntry::FeedEntry(Playlist* playlist, PlaylistEntryBase* parent) : PlaylistEntryBase(playlist, parent) {
    LogDebug(VB_PLAYLIST, "FeedEntry::FeedEntry()\n");
    type = "dynamic";
}

// The children are deleted before the curl handle is released.
FeedEntry::~FeedEntry() {
    ClearPlaylistEntries();
    if (m_curl) curl_easy_cleanup(m_curl);
}

bool FeedEntry::Init(Json::Value& config) {
    LogDebug(VB_PLAYLIST, "FeedEntry::Init()\n");
    // Only the subtype picks which config key becomes `m_data`. Any other subtype leaves `m_data`
    // empty and later fails in `StartPlaying`.
    m_subType = config.get("subType", "").asString();
    m_drainQueue = JsonInt(config["drainQueue"], 0);
    if (config.isMember("pluginHost")) m_pluginHost = config["pluginHost"].asString();
    if (m_subType == "file") {
        m_data = config.get("dataFile", "").asString();
    } else if (m_subType == "url") {
        m_data = config.get("url", "").asString();
    } else if (m_subType == "plugin") {
        m_data = config.get("pluginName", "").asString();
    }

    // Only network subtypes get a handle. It is created once and reused for every request of this
    // entry.
    if (m_subType == "plugin" || m_subType == "url") {
        m_curl = curl_easy_init();
        if (!m_curl) {
            LogErr(VB_PLAYLIST, "Unable to create curl instance\n");
            return false;
        }
        // Each option the requests rely on; one that cannot be set refuses the entry.
        auto set = [this](CURLoption option, auto value, const char* what) {
            CURLcode rc = curl_easy_setopt(m_curl, option, value);
            if (rc != CURLE_OK)
                LogErr(VB_PLAYLIST, "curl_easy_setopt() Error %s: %s\n", what, curl_easy_strerror(rc));
            return rc == CURLE_OK;
        };
        if (!set(CURLOPT_WRITEFUNCTION, &FeedEntry::write_data, "setting write callback function") ||
            !set(CURLOPT_WRITEDATA, this, "setting class pointer") ||
            !set(CURLOPT_COOKIEFILE, "", "initializing cookie jar") ||
            !set(CURLOPT_TIMEOUT, HTTP_TIMEOUT_SECONDS, "setting timeout"))
            return false;
        // Timeouts must not be delivered as signals to the daemon's threads.
        curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
    }
    return PlaylistEntryBase::Init(config);
}

int FeedEntry::Prep() {
    LogDebug(VB_PLAYLIST, "FeedEntry::Prep()\n");
    // If the plug-in's prep request fails, the entry reports that it could not prepare and the
    // base `Prep` is skipped.
    if (m_subType == "plugin" && !PrepPlugin()) return 0;
    return PlaylistEntryBase::Prep();
}

int FeedEntry::StartPlaying() {
    LogDebug(VB_PLAYLIST, "FeedEntry::StartPlaying()\n");
    // A `Prep` already done ahead is not repeated. Otherwise `Prep` runs here, which for a plug-in
    // sends `prepNextItem` before the load.
    bool ok = CanPlay() && (prepared || Prep());
    if (ok) {
        if (m_subType == "command") {
            ok = ReadFromCommand();
        } else if (m_subType == "file") {
            ok = ReadFromFile();
        } else if (m_subType == "plugin") {
            ok = ReadFromPlugin();
        } else if (m_subType == "url") {
            ok = ReadFromURL(m_data);
        } else {
            ok = false;
        }
    }
    if (!ok) {
        FinishPlay();
        return 0;
    }
    // Clearing `prepared` means a drain-queue refetch from `Process` runs `Prep` again, so a
    // plug-in is told to prepare each new batch.
    prepared = false;
    if (m_currentEntry >= 0) {
        // The first child starts before the plug-in hears `startedNextItem`. The result of that
        // notice does not change the outcome.
        m_playlistEntries[m_currentEntry]->StartPlaying();
        Started();
        return PlaylistEntryBase::StartPlaying();
    }
    FinishPlay();
    return 0;
}

bool FeedEntry::ReadFromFile() {
    LogDebug(VB_PLAYLIST, "ReadFromFile: %s\n", m_data.c_str());
    if (!FileExists(m_data)) {
        LogErr(VB_PLAYLIST, "Filename %s does not exist\n", m_data.c_str());
        return false;
    }
    return ReadFromString(GetFileContents(m_data));
}

bool FeedEntry::ReadFromURL(std::string url) {
    LogDebug(VB_PLAYLIST, "ReadFromURL: %s\n", MaskSecrets(url).c_str());
    return Fetch(url) && ReadFromString(m_response);
}

// One request on the entry's handle; the body lands in m_response.
bool FeedEntry::Fetch(const std::string& url) {
    // Clearing the buffer first stops a previous body from prefixing this one, and stops a failed
    // request from leaving stale text to parse.
    m_response = "";
    if (!m_curl) {
        LogErr(VB_PLAYLIST, "m_curl is null\n");
        return false;
    }
    CURLcode rc = curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
    if (rc != CURLE_OK) {
        LogErr(VB_PLAYLIST, "curl_easy_setopt() Error setting URL: %s\n", curl_easy_strerror(rc));
        return false;
    }
    rc = curl_easy_perform(m_curl);
    if (rc != CURLE_OK) {
        LogErr(VB_PLAYLIST, "curl_easy_perform() failed: %s\n", curl_easy_strerror(rc));
        return false;
    }
    return true;
}

std::string FeedEntry::PluginURL(const std::string& command) const {
    std::string name = m_data;
    if (m_curl) {
        // A name is a folder name; escaping keeps an odd one from changing the query.
        char* escaped = curl_easy_escape(m_curl, m_data.c_str(), static_cast<int>(m_data.size()));
        if (escaped) {
            name = escaped;
            curl_free(escaped);
        }
    }
    return "http://" + (m_pluginHost.empty() ? std::string("127.0.0.1") : m_pluginHost) +
           "/plugin.php?plugin=" + name + "&page=playlistCallback.php&nopage=1&command=" + command;
}

bool FeedEntry::ReadFromPlugin() {
    LogDebug(VB_PLAYLIST, "ReadFromPlugin: %s\n", m_data.c_str());
    return ReadFromURL(PluginURL("loadNextItem"));
}

// The body still lands in `m_response`, but no caller parses it. Only success of the transfer
// counts.
bool FeedEntry::RequestIgnoringReply(const std::string& url, bool logURL) {
    if (logURL) LogDebug(VB_PLAYLIST, "URL: %s\n", MaskSecrets(url).c_str());
    return Fetch(url);
}

bool FeedEntry::PrepPlugin() {
    return RequestIgnoringReply(PluginURL("prepNextItem"), true);
}

// The URL is not logged here, unlike the prep request.
bool FeedEntry::StartedPlugin() {
    return RequestIgnoringReply(PluginURL("startedNextItem"), false);
}

bool FeedEntry::Started() {
    LogDebug(VB_PLAYLIST, "FeedEntry::Started()\n");
    if (m_subType == "plugin") return StartedPlugin();
    return true;
}

bool FeedEntry::ReadFromCommand() {
    LogDebug(VB_PLAYLIST, "ReadFromCommand: %s\n", m_data.c_str());
    return false;
}

bool FeedEntry::ReadFromString(std::string text) {
    if (WillLog(LOG_DEBUG, VB_PLAYLIST))
        LogDebug(VB_PLAYLIST, "ReadFromString(): String:\n%s\n", LoggableExcerpt(text).c_str());
    if (text.empty()) {
        LogWarn(VB_PLAYLIST, "Empty string in ReadFromString()\n");
        return false;
    }
    Json::Value root;
    // A text that does not parse leaves the current children untouched. From here on, the old
    // children are cleared before any further check, so a bad document leaves the entry with none.
    if (!LoadJsonFromString(text, root)) {
        LogErr(VB_PLAYLIST, "Error parsing JSON: %s\n", LoggableExcerpt(text, 64).c_str());
        return false;
    }
    ClearPlaylistEntries();
    if (!root.isObject()) {
        LogErr(VB_PLAYLIST, "Error parsing JSON: %s\n", LoggableExcerpt(text, 64).c_str());
        return false;
    }
    const Json::Value* entries = nullptr;
    // Only the first key present in this order is used. A document with both "leadIn" and
    // "playlistEntries" yields only the lead-in entries.
    for (const char* key : {"mainPlaylist", "leadIn", "leadOut", "playlistEntries"}) {
        if (root.isMember(key)) {
            entries = &root[key];
            break;
        }
    }
    if (!entries) return false;
    // A value under the key that is not an array adds no children, and the empty check below then
    // rejects it.
    if (entries->isArray()) {
        for (const Json::Value& element : *entries) {
            std::string t =
                element.isObject() && element["type"].isString() ? element["type"].asString() : "";
            // Loading is all or nothing: one element of a kind not allowed in dynamic documents,
            // or one that fails to load, discards every child built so far.
            if (!IsDynamicType(t)) {
                LogErr(VB_PLAYLIST, "Invalid Playlist Entry Type: %s\n", t.c_str());
                ClearPlaylistEntries();
                return false;
            }
            PlaylistEntryBase* child = playlist ? playlist->LoadPlaylistEntry(element) : nullptr;
            if (!child) {
                LogErr(VB_PLAYLIST, "Error initializing %s Playlist Entry\n", t.c_str());
                ClearPlaylistEntries();
                return false;
            }
            m_playlistEntries.push_back(child);
        }
    }
    if (m_playlistEntries.empty()) {
        LogErr(VB_PLAYLIST, "Error, no valid playlistEntries in dynamic data!\n");
        return false;
    }
    m_currentEntry = 0;
    return true;
}

int FeedEntry::Process() {
    // With no valid current child, nothing is driven, and 1 is returned without calling the base
    // `Process`.
    if (m_currentEntry < 0 || m_currentEntry >= static_cast<int>(m_playlistEntries.size())) return 1;
    PlaylistEntryBase* child = m_playlistEntries[m_currentEntry];
    child->Process();
    if (child->IsFinished()) {
        int status = playlist ? playlist->getPlaylistStatus() : 0;
        // When the playlist reports status 2 or 3, the entry ends after the current child instead
        // of starting the next one.
        if (status == 2 || status == 3) {
            FinishPlay();
        } else if (m_currentEntry + 1 < static_cast<int>(m_playlistEntries.size())) {
            m_currentEntry++;
            m_playlistEntries[m_currentEntry]->StartPlaying();
        } else if (m_drainQueue) {
            // With `drainQueue`, running out of children fetches a fresh document. If that fetch
            // or parse fails, `StartPlaying` finishes the entry, which ends the loop.
            StartPlaying();
        } else {
            FinishPlay();
        }
    }
    return PlaylistEntryBase::Process();
}

int FeedEntry::Stop() {
    LogDebug(VB_PLAYLIST, "FeedEntry::Stop()\n");
    if (m_currentEntry >= 0 && m_currentEntry < static_cast<int>(m_playlistEntries.size())) {
        PlaylistEntryBase* child = m_playlistEntries[m_currentEntry];
        // Only a child that is still playing is stopped.
        if (child->IsPlaying()) child->Stop();
    }
    // Stopped means stopped: the next Process must not start the next child.
    return PlaylistEntryBase::Stop();
}

void FeedEntry::ClearPlaylistEntries() {
    // Children are deleted from the back. `m_currentEntry` of -1 then marks that no child is
    // current.
    while (!m_playlistEntries.empty()) {
        delete m_playlistEntries.back();
        m_playlistEntries.pop_back();
    }
    m_currentEntry = -1;
}

// libcurl calls this static trampoline, and `self` is the pointer set with CURLOPT_WRITEDATA.
size_t FeedEntry::write_data(void* data, size_t size, size_t count, void* self) {
    return static_cast<FeedEntry*>(self)->ProcessData(data, size, count);
}

size_t FeedEntry::ProcessData(void* data, size_t size, size_t count) {
    size_t bytes = size * count;
    LogExcess(VB_PLAYLIST, "ProcessData( %p, %d, %d)\n", data, static_cast<int>(size),
              static_cast<int>(count));
    // Returning fewer bytes than delivered makes libcurl abort the transfer with a write error.
    // `Fetch` then fails, and a truncated document is never parsed.
    if (m_response.size() + bytes > MAX_URL_RESPONSE) return 0;  // a document this size is no playlist
    m_response.append(static_cast<const char*>(data), bytes);
    LogExcess(VB_PLAYLIST, "m_response length: %d\n", static_cast<int>(m_response.size()));
    return bytes;
}

// While a child plays, its status and type are reported instead of "dynamic".
EntryStatus FeedEntry::GetStatus() {
    if (m_currentEntry >= 0 && m_currentEntry < static_cast<int>(m_playlistEntries.size()))
        return m_playlistEntries[m_currentEntry]->GetStatus();
    return PlaylistEntryBase::GetStatus();
}

Json::Value FeedEntry::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    // Status reads and dumps are open to anyone: an address's secrets masked.
    std::string shown = MaskSecrets(m_data);
    result["subType"] = m_subType;
    result["data"] = shown;
    if (m_subType == "file") {
        result["dataFile"] = shown;
    } else if (m_subType == "plugin") {
        result["pluginName"] = shown;
        result["pluginHost"] = m_pluginHost;
    } else if (m_subType == "url") {
        result["url"] = shown;
    }
    result["drainQueue"] = m_drainQueue;
    if (m_currentEntry >= 0 && m_currentEntry < static_cast<int>(m_playlistEntries.size())) {
        // Only the current child's config is included, under "dynamic".
        result["dynamic"] = m_playlistEntries[m_currentEntry]->GetConfig();
    }
    return result;
}
