// The one table of the daemon's HTTP routes and what each may be asked
// without the token or from a browser.  Every path the server answers is
// registered under a row of this table; a registration whose path has no
// row is refused (and stops a debug build at start), so no route can be
// added without deciding its access.
//
// Access of one request (method, path below the route, query):
// - Open: anyone may ask (status, lists, the page's files, health).
// - Secret: a read whose answer holds what only the owner may see
//   (device passwords in playlists and scripts, the settings, the schedule's
//   URL commands, a backup): needs the token when one is set.
// - Change: the request changes something: needs the token when one is set,
//   and a browser must prove it is the board's own page (see AccessControl).
// - Login: the login and logout endpoints, which check what they are given
//   themselves; a browser's request from another site is still refused.
//
// Every method but GET, HEAD and OPTIONS is a Change (but the POST of a
// Login row).  A GET is the row's
// `get` unless the row's rule says otherwise for that path and query (the
// GET forms kept for scripts: "/lyrd/volume?set=N", "?reset=1" of the
// statistics, "/command/NAME/ARGS").
//
// Pure data and pure functions; no state, any thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace routes {

enum class Access { Open, Secret, Change, Login };

const char* AccessName(Access a);

using Args = std::map<std::string, std::string>;
// A GET's access from the path pieces below the route and the query.
using GetRule = Access (*)(const std::vector<std::string>& below, const Args& args);

struct Route {
    const char* path;
    bool family;       // also answers every path below `path`
    Access get;        // a GET's access when rule is null or says nothing else
    Access write;      // POST, PUT, DELETE (Change but for the login's own rows)
    GetRule rule;      // null: `get` for every GET of the route
    const char* what;  // for the route listing: what lives there, which GETs act
};

// The daemon's routes.
const std::vector<Route>& Daemon();

// The row registered under exactly this path (and family flag); null: none.
const Route* Find(const std::vector<Route>& table, const std::string& path, bool family);
// The row that answers a request path, as the server routes it: an exact
// row first, then the longest family row above it; null: none.
const Route* Match(const std::vector<Route>& table, const std::string& path);

// The access one request needs under its row; a path no row answers is
// Open for reads (it is answered 404) and Change for everything else.
Access Of(const Route* route, const std::string& method, const std::string& path, const Args& args);

// The path pieces of `path` below the route's own (both split at "/").
std::vector<std::string> Below(const Route& route, const std::string& path);

// What a log line shows of a request path: the route's own path in clear
// and what was sent below it as an opaque tag (see OpaqueTag), so a name an
// outsider chose never appears in the log.  "/lyrd/~6#1a2b3c4d".
std::string LoggedPath(const Route* route, const std::string& path);

}  // namespace routes
