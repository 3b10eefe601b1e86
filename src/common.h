// Small stateless helpers used across the daemon: strings, files, JSON,
// clock and dates, network interfaces, blocking HTTP client requests, and the
// one process-wide shutdown hook.
//
// Threading: everything here is reentrant except FindInterfaceForIP (static
// result buffer).  The shutdown hook is written once by the main loop and
// may be called from any thread.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

class LyrLoggerInstance;

// ---- strings ----
void TrimWhiteSpace(std::string& s);
bool startsWith(const std::string& s, const std::string& prefix);
bool endsWith(const std::string& s, const std::string& suffix);
bool contains(const std::string& s, const std::string& part);
void toUpper(std::string& s);
void toLower(std::string& s);
std::string toUpperCopy(const std::string& s);
std::string toLowerCopy(const std::string& s);
std::vector<std::string>& split(const std::string& s, char delim, std::vector<std::string>& out);
std::vector<std::string> split(const std::string& s, char delim);
std::vector<std::string> splitWithQuotes(const std::string& s, char delim);
void replaceAll(std::string& s, const std::string& from, const std::string& to);
void ReplaceString(std::string& s, const std::string& from, const std::string& to);
bool replaceStart(std::string& s, const std::string& prefix, const std::string& with);
bool replaceEnd(std::string& s, const std::string& suffix, const std::string& with);
std::string tail(const std::string& s, unsigned n);
std::string getSimpleXMLTag(const std::string& xml, const std::string& tag);
std::string getSimpleHTMLTTag(const std::string& html, const std::string& after, const std::string& startTag,
                              const std::string& endTag);
std::string ReplaceKeywords(std::string s, std::map<std::string, std::string>& keywords);
uint8_t ReverseBitsInByte(uint8_t b);
std::string base64Encode(const unsigned char* data, unsigned len);
std::vector<unsigned char> base64Decode(const std::string& s);

// ---- files ----
bool FileExists(const char* path);
bool FileExists(const std::string& path);
bool DirectoryExists(const char* path);
bool DirectoryExists(const std::string& path);
bool Touch(const std::string& path);
std::string GetFileContents(const std::string& path);
// Writes all of content to fd, retrying short writes and EINTR.
bool WriteAll(int fd, const std::string& content);
// Text of one JSON command argument; false for objects, arrays and null.
bool JsonArgText(const Json::Value& v, std::string& out);
// Writes the whole content to a temporary file beside `path` (named
// `path` + ".tmp.XXXXXX"), syncs it, renames it over `path` and syncs the
// folder, so a crash, a power cut or a full disk leaves either the old or
// the new file, and a reported save survives a power cut.
bool PutFileContents(const std::string& path, const std::string& content);
// Makes a rename or creation in the folder holding `path` durable; false
// (errno set) when the folder cannot be synced.
bool SyncFolderOf(const std::string& path);
// True for the name of a temporary file PutFileContents writes: anything
// ending in ".tmp." and six more characters.
bool IsSaveTempName(const std::string& name);
// Removes the temporary files of saves a crash or power cut interrupted
// from `dir` (not its subfolders); returns how many went.  Only when no
// save can be running (at start-up).
int RemoveStaleTempFiles(const std::string& dir);
// Keeps the `keep` newest files of `dir` (by modification time, then name)
// whose names pass `match`, and deletes the others; returns the names deleted.
std::vector<std::string> PruneOldestFiles(const std::string& dir, size_t keep,
                                          const std::function<bool(const std::string&)>& match);
bool SetFilePerms(const std::string& path, bool executable = false);
bool SetFilePerms(const char* path, bool executable = false);
bool CheckForHostSpecificFile(const std::string& host, std::string& filename);
bool CheckForHostSpecificFile(const char* host, char* filename);
void HexDump(const char* title, const void* data, int len, LyrLoggerInstance& logger);

// ---- names from outside ----
// folder + "/" + name when the name stays inside folder, else "": an empty
// name, a NUL byte or a ".." component is refused, and so is an absolute
// path unless it already lies inside folder.  Sub-folders are allowed.
// Names that arrive over the network (playlists, sequences, media,
// effects, images, scripts) go through this before they reach a file.
std::string ConfinedPath(const std::string& folder, const std::string& name);

// ---- secrets ----
// Text with what looks like a secret masked ("****"): the password (or a
// lone user name, often a token) of "scheme://user:password@", values of
// query keys and JSON members named like a secret (token, password,
// secret, key, auth...) and the credential after "Bearer " or "Basic ".
// For log lines, dumps and reports; the text is otherwise unchanged.
std::string MaskSecrets(const std::string& text);
// MaskSecrets applied to every string of a document, and the values of
// members named like a secret replaced; for documents that anyone may read
// (playlist dumps, presets).
void MaskSecretsInJson(Json::Value& v);
// True for a query key or JSON member name that names a secret.
bool IsSecretKeyName(const std::string& name);
// What a log line may show of a text from outside (a body, an answer, a
// payload): its first `max` bytes, secrets masked, control characters as
// spaces, "..." when there was more.
std::string LoggableExcerpt(const std::string& text, size_t max = 200);
// What a log line shows of a name an outsider chose (a request path below
// its route, an MQTT topic): "~<length>#<8 hex>", a hash keyed with random
// bytes drawn once per process.  Lines about the same text can be matched
// within one run; nothing of the text itself reaches the log, so the log's
// masking of known secrets by value never acts on it (were it shown, a
// guess equal to the token would come out masked: an oracle).
std::string OpaqueTag(const std::string& text);

// ---- JSON ----
// Limits of a document taken from outside (the network, a file): deeper
// or larger ones are refused before they are parsed.
struct JsonLimits {
    size_t maxBytes = 32 * 1024 * 1024;
    unsigned maxDepth = 64;
    // Values (numbers, strings, arrays, objects...) in the whole document,
    // counted by the same scan as the depth, before any is built: a refused
    // document costs no more memory than its text.  0: no limit.
    size_t maxValues = 0;
    // Also refuse text after the document and duplicate member names (the
    // editor's documents: what is saved is exactly what was checked).
    bool strict = false;
};
// The one parser of outside JSON: never throws; false with a short reason
// in error ("nested deeper than 64 levels", "not valid JSON: ...") and out
// null.  Logs nothing.
bool ParseJson(const std::string& text, Json::Value& out, std::string& error, const JsonLimits& limits = {});
// ParseJson with the failure logged (size and reason; the text itself never
// at more than debug level, its start only, masked).
bool LoadJsonFromString(const std::string& text, Json::Value& out);
Json::Value LoadJsonFromString(const std::string& text);
bool LoadJsonFromFile(const std::string& path, Json::Value& out);
bool LoadJsonFromFile(const char* path, Json::Value& out);
Json::Value LoadJsonFromFile(const std::string& path);
std::string SaveJsonToString(const Json::Value& v, const std::string& indentation = "");
bool SaveJsonToString(const Json::Value& v, std::string& out, const std::string& indentation);
bool SaveJsonToFile(const Json::Value& v, const std::string& path, const std::string& indentation = "\t");
bool SaveJsonToFile(const Json::Value& v, const char* path, const char* indentation);
void MergeJsonValues(Json::Value& into, Json::Value& from);
// A value as a whole number: integers, bools, reals and decimal text within
// range; `def` for anything else.  jsoncpp's asInt() throws on a number out
// of range, and these values come from files and the network.
int64_t JsonInt64(const Json::Value& v, int64_t def);
int JsonInt(const Json::Value& v, int def);

// ---- configuration checks ----
// One thing wrong with a configuration document, as found by the code that
// loads it: where (a JSON pointer such as "/mainPlaylist/2/duration"; "" is
// the whole document) and why.  An error is something the loader leaves out
// or replaces by a default; a warning loads as written but is worth a look
// (two outputs sending the same channels).
struct ConfigProblem {
    std::string path;
    std::string message;
    bool warning = false;
};
// The pointer of a member or an element below `base` ("~" and "/" escaped).
std::string JsonPointer(const std::string& base, const std::string& key);
std::string JsonPointer(const std::string& base, unsigned index);
// {"errors": [{"path", "message"}], "warnings": [...]}
Json::Value ConfigProblemsJson(const std::vector<ConfigProblem>& problems);
bool HasConfigErrors(const std::vector<ConfigProblem>& problems);

// ---- time and dates ----
int64_t GetTime();    // wall-clock microseconds since the epoch
int64_t GetTimeMS();  // wall-clock milliseconds since the epoch
// Milliseconds of the monotonic clock (since an unspecified start).  For
// durations: a network time step moves the wall clock, never this one.
int64_t GetMonotonicMS();
int DateStrToInt(const char* s);
int GetCurrentDateInt(int offsetDays = 0);
bool DateInRange(int date, int start, int end);
bool DateInRange(time_t when, int start, int end);
bool CurrentDateInRange(int start, int end);
std::string GetTimeStr(std::string format);
// `t` in strftime's `format`, as local time or (utc) as UTC.
std::string FormatTime(time_t t, const char* format, bool utc = false);
std::string GetDateStr(std::string format);

// ---- network ----
int GetInterfaceAddress(const char* ifname, char* addr, char* mask, char* gateway);
const char* FindInterfaceForIP(char* ip);

// ---- HTTP client (libcurl, blocking) ----
bool urlGet(std::string url, std::string& resp);
bool urlPost(std::string url, std::string data, std::string& resp);
bool urlPut(std::string url, std::string data, std::string& resp);
bool urlDelete(std::string url, std::string data, std::string& resp);
bool urlDelete(std::string url, std::string& resp);
// One request; false (logged) on a transport failure.  headers are
// "Name: value" lines sent as they are.  An answer longer than
// MAX_URL_RESPONSE bytes is cut there and counts as a failure.  The URL and
// the answer reach the log only with secrets masked.
constexpr size_t MAX_URL_RESPONSE = 4 * 1024 * 1024;
bool urlHelper(std::string method, const std::string& url, const std::string& data, std::string& resp,
               unsigned timeoutSeconds = 30, const std::vector<std::string>& headers = {});

// ---- process ----
void CloseOpenFiles();
void RegisterShutdownHandler(std::function<void(bool)> handler);
void ShutdownLYRD(bool restart = false);
