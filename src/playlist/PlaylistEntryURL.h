// Playlist entry "url": sends one HTTP request ("url", required; "method"
// "GET" (default) or "POST"; "data" the POST body; "headers" an object of
// header names and values, e.g. {"Authorization": "Bearer ..."}) and ends
// when the answer is in or after "timeout" seconds (default 10).  Status
// reads, dumps and log lines show the address and body with secrets masked
// and the headers' names only.  The request runs on its own
// thread so the main loop never waits for a slow server; a failure is logged
// and the playlist goes on.
//
// Threading: playlist thread; the worker thread only touches the shared
// request state, which outlives the entry if it must.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "playlist/PlaylistEntryBase.h"

class PlaylistEntryURL : public PlaylistEntryBase {
public:
    PLAYLIST_ENTRY_KIND(PlaylistEntryURL);

    virtual int Process() override;
    virtual int Stop() override;

    std::string url;
    std::string method = "GET";
    std::string data;
    std::vector<std::string> headers;  // "Name: value"
    int timeoutSeconds = 10;

    // The "headers" member as "Name: value" lines; false with the reason
    // for a name that is not a header name or a value with a line break.
    static bool ParseHeaders(const Json::Value& v, std::vector<std::string>& out, std::string& error);
    std::string lastResponse;
    bool lastOk = false;

private:
    struct Request;
    std::shared_ptr<Request> request;
};
