// The last good version of every configuration file the daemon loads.
//
// A configuration file read while it is being copied, or cut short by a
// power loss while an editor wrote it, must not darken the board: whenever a
// file is loaded and found usable, a copy of it is kept in
// "<media>/config/.lastgood/<file name>"; when a later load finds the file
// unusable (empty, not JSON, the wrong shape), that copy is used instead and
// a warning names the file and the reason until a good version is loaded.
// A file that does not exist is not a fault: there is simply nothing to load.
//
// Threading: any thread; the warnings registry has its own lock and the
// copies are written whole (PutFileContents), under CopiesLock(), which a
// restore holds while it exchanges the config folder (a copy written into
// the folder being swapped out would be lost, its rename failing).
#pragma once

#include <json/json.h>

#include <functional>
#include <mutex>
#include <string>

class LastGoodConfig {
public:
    enum class Source {
        Missing,   // no such file: nothing loaded, no warning
        File,      // the file itself
        LastGood,  // the file was unusable; its last good version was loaded
        None,      // unusable and no earlier version exists: nothing loaded
    };
    // "" when the document (or text) can be used, else why not.
    using JsonCheck = std::function<std::string(const Json::Value&)>;
    using TextCheck = std::function<std::string(const std::string&)>;

    // Loads the JSON file at `path` into `out` (null when nothing loaded).
    // A file of config/ with a known shape (ConfigShapes) is judged by that
    // shape first, whatever `check` says, so that every reader agrees.
    static Source LoadJson(const std::string& path, Json::Value& out, const JsonCheck& check = nullptr);
    // The same for a text file; the default check refuses an empty file and
    // one of nothing but NUL bytes (what a cut write leaves).
    static Source LoadText(const std::string& path, std::string& out, const TextCheck& check = nullptr);

    // The folder of the copies, and the copy of one file.
    static std::string Folder();
    static std::string CopyOf(const std::string& path);
    // The warning raised for `path` ("" when there is none).
    static std::string WarningFor(const std::string& path);
    // Parses JSON text; "" or the parser's reason, on one line.
    static std::string ParseJson(const std::string& text, Json::Value& out);
    // Held while a copy is written; a restore holds it while it swaps the
    // config folder.  Never hold another lock of this module under it.
    static std::mutex& CopiesLock();
    // Checks for the common shapes.
    static std::string MustBeObject(const Json::Value& v);
    static std::string MustBeArray(const Json::Value& v);
};
