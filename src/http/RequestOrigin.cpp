#include "http/RequestOrigin.h"

#include <arpa/inet.h>

#include "common.h"

std::string RequestOrigin::HostOf(const std::string& authority) {
    std::string a = toLowerCopy(authority);
    TrimWhiteSpace(a);
    std::string host;
    if (!a.empty() && a[0] == '[') {
        size_t close = a.find(']');
        host = close == std::string::npos ? a.substr(1) : a.substr(1, close - 1);
    } else {
        // One colon is a port; more than one is a bare IPv6 address.
        size_t colon = a.find(':');
        host = colon != std::string::npos && a.find(':', colon + 1) == std::string::npos ? a.substr(0, colon)
                                                                                         : a;
    }
    while (!host.empty() && host.back() == '.') host.pop_back();
    return host;
}

bool RequestOrigin::IsIpLiteral(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool RequestOrigin::HostAllowed(const std::string& hostHeader, const std::vector<std::string>& own,
                                const std::vector<std::string>& allowed) {
    std::string host = HostOf(hostHeader);
    if (host.empty() || IsIpLiteral(host) || host == "localhost") return true;
    for (const auto& name : own) {
        std::string n = HostOf(name);
        if (!n.empty() && (host == n || host == n + ".local")) return true;
    }
    for (const auto& name : allowed) {
        std::string n = HostOf(name);
        if (n == "*" || (!n.empty() && host == n)) return true;
    }
    return false;
}

std::string RequestOrigin::AuthorityOf(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return "";
    size_t start = scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    return toLowerCopy(authority);
}

std::string RequestOrigin::CrossSiteReason(const httpserver::http_request& req) {
    std::string site = toLowerCopy(req.get_header("Sec-Fetch-Site"));
    if (site == "cross-site" || site == "same-site") return "Sec-Fetch-Site: " + site;
    std::string host = toLowerCopy(req.get_header("Host"));
    TrimWhiteSpace(host);
    std::string origin = req.get_header("Origin");
    if (!origin.empty()) {
        if (origin == "null") return "Origin: null";
        std::string from = AuthorityOf(origin);
        if (from.empty() || from != host) return "Origin " + OpaqueTag(origin) + " is not this board";
        return "";
    }
    // Browsers that send neither still tell the page a link came from.
    std::string referer = req.get_header("Referer");
    if (!referer.empty()) {
        std::string from = AuthorityOf(referer);
        if (!from.empty() && from != host) return "sent from a page on " + OpaqueTag(from);
    }
    return "";
}

std::string RequestOrigin::BrowserMarker(const httpserver::http_request& req) {
    std::string agent = req.get_header("User-Agent");
    if (agent.compare(0, 8, "Mozilla/") == 0) return "User-Agent Mozilla/";
    // Sec-Fetch-Mode alone is not one: Node's fetch sends it too.
    for (const char* h :
         {"Sec-Fetch-Site", "Sec-Fetch-Dest", "Origin", "Referer", "Cookie", "Upgrade-Insecure-Requests"}) {
        if (!req.get_header(h).empty()) return h;
    }
    std::string accept = toLowerCopy(req.get_header("Accept"));
    if (accept.find("text/html") != std::string::npos) return "Accept text/html";
    if (accept.find("image/") != std::string::npos) return "Accept image/";
    return "";
}

bool RequestOrigin::PageProof(const httpserver::http_request& req) {
    if (!req.get_header(PAGE_HEADER).empty()) return true;
    if (toLowerCopy(req.get_header("Sec-Fetch-Site")) == "same-origin") return true;
    std::string origin = req.get_header("Origin");
    if (origin.empty() || origin == "null") return false;
    std::string host = toLowerCopy(req.get_header("Host"));
    TrimWhiteSpace(host);
    std::string from = AuthorityOf(origin);
    return !from.empty() && from == host;
}
