// Where a request comes from, as far as the request itself tells: whether
// its Host header names this board (a page on a name that merely resolves to
// the board, DNS rebinding, is refused), and whether a browser says it was
// sent from another site (Origin, Sec-Fetch-Site, Referer).
//
// Pure functions of the request and the names given; no state.
#pragma once

#include <string>
#include <vector>

#include "http/httpserver.h"

class RequestOrigin {
public:
    // The host of a Host header (or of a URL's authority): lower-cased,
    // without port, IPv6 brackets or a trailing dot.
    static std::string HostOf(const std::string& authority);
    static bool IsIpLiteral(const std::string& host);
    // A request's Host header is this board's when it is empty (HTTP/1.0),
    // an IP address, "localhost", one of `own` (with or without ".local")
    // or one of `allowed` ("*" there allows every name).  Case-insensitive.
    static bool HostAllowed(const std::string& hostHeader, const std::vector<std::string>& own,
                            const std::vector<std::string>& allowed);
    // "" when nothing says the request came from another site; else the
    // reason, for the log line.  Requests without Origin, Sec-Fetch-Site
    // and Referer (scripts, other boards, Home Assistant) pass.
    static std::string CrossSiteReason(const httpserver::http_request& req);
    // The authority (host[:port]) of a URL or an Origin, lower-cased; "" if none.
    static std::string AuthorityOf(const std::string& url);
};
