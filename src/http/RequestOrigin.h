// Where a request comes from, as far as the request itself tells: whether
// its Host header names this board (a page on a name that merely resolves to
// the board, DNS rebinding, is refused), whether a browser says it was
// sent from another site (Origin, Sec-Fetch-Site, Referer), whether a
// browser sent it at all, and whether it carries proof that the board's own
// page sent it.
//
// Browser or script: a browser always sends something a script does not
// (see BrowserMarker); curl, Python, Home Assistant and the daemon's own
// peers send none of it.  A page on another site can make a browser send a
// GET (an image, a script, a form, a navigation, a no-cors fetch) with no
// Origin, Referer or Sec-Fetch-* on a plain-http board, but it cannot add a
// header of its own to it: a custom header needs a CORS preflight, which
// this board never grants.  So the page's proof is that header.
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
    // reason, for the log line (what the client sent in it as OpaqueTag).  Requests without Origin,
    // Sec-Fetch-Site and Referer (scripts, other boards, Home Assistant) pass.
    static std::string CrossSiteReason(const httpserver::http_request& req);
    // The header the board's own page sends with every request.
    static constexpr const char* PAGE_HEADER = "X-Lyrd-Page";
    // "" when nothing marks the request as sent by a browser; else what
    // does: a "Mozilla/" User-Agent, Sec-Fetch-Site or Sec-Fetch-Dest,
    // Origin, Referer, Cookie, Upgrade-Insecure-Requests, or an Accept
    // naming text/html or image/ (what navigations, forms and images ask for).
    static std::string BrowserMarker(const httpserver::http_request& req);
    // Whether a browser's request proves it comes from the board's own page:
    // the PAGE_HEADER (any value), an Origin naming this board, or
    // Sec-Fetch-Site: same-origin.  None of these can be set by a page on
    // another site (a cookie can go along, so it is no proof).
    static bool PageProof(const httpserver::http_request& req);
    // The authority (host[:port]) of a URL or an Origin, lower-cased; "" if none.
    static std::string AuthorityOf(const std::string& url);
};
