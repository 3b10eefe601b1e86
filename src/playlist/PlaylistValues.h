// Typed reads of playlist JSON that never throw.  Playlist files are edited by
// hand and by other tools; a value of the wrong type ("repeat": "yes",
// "duration": {}) is logged with where it came from and the default is used,
// so one bad key never takes a playlist or an entry down.
//
// Absent and null keys give the default silently.  Numbers also accept
// booleans and decimal strings ("2", "1.5"); booleans accept numbers and
// "true"/"false"/"yes"/"no"/"1"/"0"; text accepts numbers and booleans.
//
// The loader's complaints go through Reject/Report too.  While a Collect
// lives on a thread, they are also recorded there with the JSON pointer of
// where they were found (At), and with `quiet` not logged: that is how a
// playlist is checked before it is saved (Playlist::Check), by the very code
// that loads it.
//
// Threading: stateless apart from the collector, which is per thread.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

#include "common.h"

class PlaylistValues {
public:
    static int Int(const Json::Value& obj, const char* key, int def, const std::string& where);
    static double Double(const Json::Value& obj, const char* key, double def, const std::string& where);
    static bool Bool(const Json::Value& obj, const char* key, bool def, const std::string& where);
    static std::string Text(const Json::Value& obj, const char* key, const std::string& def,
                            const std::string& where);

    // The value as a command argument (strings as they are, numbers and
    // booleans as text); false for objects, arrays and null.
    static bool ArgText(const Json::Value& v, std::string& out);

    // Logs `message` as an error and records it at the current place plus
    // `key` ("" for the place itself).  Reject returns false, for Init.
    static void Report(const char* key, const std::string& message);
    static bool Reject(const char* key, const std::string& message);
    // Records without logging: the loader has logged it its own way.
    static void Note(const char* key, const std::string& message);
    // True while a quiet Collect is alive on this thread.
    static bool Quiet();
    // The current place, and how many reports this thread made so far.
    static std::string Place();
    static size_t ReportCount();

    class Collect {
    public:
        Collect(std::vector<ConfigProblem>& out, bool quiet);
        ~Collect();
        Collect(const Collect&) = delete;
        Collect& operator=(const Collect&) = delete;

    private:
        std::vector<ConfigProblem>* saved;
        bool savedQuiet;
    };
    // The place being read, while it lives: a JSON pointer, or with
    // `within` a text put before each message ("in playlist 'x': ") while
    // the place stays where it was (entries inlined from another file).
    class At {
    public:
        explicit At(const std::string& pointer);
        At(const std::string& within, bool);
        ~At();
        At(const At&) = delete;
        At& operator=(const At&) = delete;

    private:
        std::string savedPath, savedPrefix;
    };

private:
    static bool ParseDouble(const std::string& text, double& out);
    static const Json::Value* Lookup(const Json::Value& obj, const char* key);
    static void Complain(const std::string& where, const char* key, const char* wanted, const Json::Value& v);
};
