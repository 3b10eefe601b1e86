#include "playlist/PlaylistEntryURL.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <thread>

#include "common.h"
#include "platform/Logging.h"
#include "playlist/PlaylistValues.h"

struct PlaylistEntryURL::Request {
    std::atomic<bool> done{false};
    std::mutex lock;  // guards ok and response
    bool ok = false;
    std::string response;
};

PlaylistEntryURL::PlaylistEntryURL(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    type = "url";
}

bool PlaylistEntryURL::ParseHeaders(const Json::Value& v, std::vector<std::string>& out, std::string& error) {
    out.clear();
    if (v.isNull()) return true;
    if (!v.isObject()) {
        error = "\"headers\" must be an object of names and values";
        return false;
    }
    for (const auto& name : v.getMemberNames()) {
        bool token = !name.empty();
        for (unsigned char c : name) token = token && (isalnum(c) || strchr("!#$%&'*+-.^_`|~", c));
        if (!token) {
            error = "\"" + name.substr(0, 40) + "\" is not a header name";
            return false;
        }
        std::string value;
        if (!JsonArgText(v[name], value) || value.find_first_of("\r\n") != std::string::npos) {
            error = "the value of header " + name + " must be one line of text";
            return false;
        }
        out.push_back(name + ": " + value);
    }
    return true;
}

bool PlaylistEntryURL::Init(Json::Value& config) {
    std::string where = "url entry";
    url = PlaylistValues::Text(config, "url", "", where);
    if (url.empty()) return PlaylistValues::Reject("url", "Missing url entry");
    if (!startsWith(toLowerCopy(url), "http://") && !startsWith(toLowerCopy(url), "https://"))
        return PlaylistValues::Reject(
            "url", "URL entry '" + MaskSecrets(url) + "' is not an http:// or https:// address");
    std::string error;
    if (!ParseHeaders(config.get("headers", Json::Value()), headers, error))
        return PlaylistValues::Reject("headers", "URL entry " + MaskSecrets(url) + ": " + error);
    method = toUpperCopy(PlaylistValues::Text(config, "method", "GET", where));
    if (method != "GET" && method != "POST")
        return PlaylistValues::Reject("method", "URL entry method '" + method + "' is not GET or POST");
    data = PlaylistValues::Text(config, "data", "", where);
    timeoutSeconds = PlaylistValues::Int(config, "timeout", 10, where);
    if (timeoutSeconds < 1) timeoutSeconds = 1;
    if (timeoutSeconds > 300) timeoutSeconds = 300;
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryURL::StartPlaying() {
    if (SkipIfUnplayable()) return 0;
    LogDebug(VB_PLAYLIST, "URL entry: %s %s\n", method.c_str(), MaskSecrets(url).c_str());
    auto req = std::make_shared<Request>();
    request = req;
    std::string m = method, u = url, d = data;
    std::vector<std::string> h = headers;
    unsigned timeout = (unsigned)timeoutSeconds;
    try {
        std::thread([req, m, u, d, h, timeout] {
            std::string resp;
            bool ok = urlHelper(m, u, d, resp, timeout, h);
            {
                std::lock_guard<std::mutex> l(req->lock);
                req->ok = ok;
                req->response = resp;
            }
            req->done = true;
        }).detach();
    } catch (const std::exception& ex) {
        LogErr(VB_PLAYLIST, "URL entry could not start its request: %s\n", ex.what());
        request.reset();
        FinishPlay();
        return 0;
    }
    return PlaylistEntryBase::StartPlaying();
}

int PlaylistEntryURL::Process() {
    if (isPlaying && request && request->done) {
        {
            std::lock_guard<std::mutex> l(request->lock);
            lastOk = request->ok;
            lastResponse = request->response;
        }
        if (!lastOk) LogWarn(VB_PLAYLIST, "URL entry request to %s failed\n", MaskSecrets(url).c_str());
        request.reset();
        FinishPlay();
    }
    return PlaylistEntryBase::Process();
}

int PlaylistEntryURL::Stop() {
    // The worker finishes on its own (bounded by the timeout) and frees the
    // shared state then.
    request.reset();
    return PlaylistEntryBase::Stop();
}

Json::Value PlaylistEntryURL::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["url"] = MaskSecrets(url);
    result["method"] = method;
    result["data"] = MaskSecrets(data);
    if (!headers.empty()) {
        Json::Value& shown = result["headers"] = Json::Value(Json::objectValue);
        for (const auto& h : headers) shown[h.substr(0, h.find(':'))] = "****";
    }
    return result;
}
