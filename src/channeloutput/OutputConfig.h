// Reading the keys of "config/co-universes.json" the way every output kind
// does: numbers may be written as numbers, booleans or decimal strings (the
// file is edited by hand and by web pages); addresses as dotted quads or
// host names.
//
// Threading: stateless.
#pragma once

#include <json/json.h>
#include <netinet/in.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "channeloutput/OutputKinds.h"
#include "common.h"

// One universe of an E1.31 or Art-Net output, as both read it.
struct UniverseSpec {
    int id = 0;
    int start = 0;  // 1-based
    int count = 512;
    int priority = 100;
    int repeat = 1;  // "universeCount"
    std::string address;
};

class OutputConfig {
public:
    // The member as an int; `def` when absent or not a number.
    static int Int(const Json::Value& obj, const char* key, int def);
    // The member as a number (integer, real or decimal text); `def` when
    // absent or not a number.
    static double Real(const Json::Value& obj, const char* key, double def);
    // The member as text; "" when absent or not a string.
    static std::string Text(const Json::Value& obj, const char* key);
    // IPv4 address of a dotted quad or a host name; false when it has none.
    static bool ResolveIPv4(const std::string& text, struct in_addr& out);
    // Directed broadcast address of `interface`, or of the first interface
    // that has one when `interface` is ""; false when there is none.
    static bool BroadcastAddress(const std::string& interface, struct in_addr& out);

    // Reads one universe: "" when it can be sent, else why, with `key` the
    // member at fault.  Universe numbers idLo..idHi (idWhy says so when one
    // is out of range); withPriority: E1.31's "priority" 0-200.  Addresses
    // are not resolved here.
    static std::string ReadUniverse(const Json::Value& u, int idLo, int idHi, int idDefault,
                                    const char* idWhy, bool withPriority, UniverseSpec& out,
                                    std::string& key);
    // The folder of the media directory whose regular files an output may
    // take as its device (a view of the last frame, for tests); the files
    // there are the outputs' to replace.
    static constexpr const char* DEVICE_FILE_FOLDER = "devices";
    // Whether `path` may be an output's "device": "" when it may, else why.
    // A character device under /dev (a link such as /dev/serial/by-id/...
    // is followed), a FIFO anywhere, or a regular file inside the media
    // directory's DEVICE_FILE_FOLDER; a path that does not exist yet passes
    // (a device plugged in later), and is checked again when it is opened.
    // Anything else is refused, so an output never writes over a file such
    // as /etc/passwd, even for a daemon run as root.
    static std::string DeviceRefusal(const std::string& path);
    // How one kind reads a universe (E131Output::ReadUniverse, ...).
    using UniverseReader = std::string (*)(const Json::Value& u, UniverseSpec& spec, std::string& key);
    // The check of an output with a "universes" list (E1.31, Art-Net):
    // every universe as `read` reads it, its address resolved, ids sent
    // twice to one address; `what` names a universe ("E1.31 universe ").
    static void CheckUniverses(const Json::Value& o, const std::string& at, UniverseReader read,
                               const std::string& what, std::vector<ConfigProblem>& out);
    // The channels of every active universe `read` takes, one range each;
    // with `loaded`, only of the universes (by index) an output loaded (a
    // host name may not have resolved).
    static std::vector<SentRange> UniverseRanges(const Json::Value& o, const std::string& at,
                                                 UniverseReader read, const std::string& what,
                                                 const std::vector<bool>* loaded = nullptr);
    // Members of `obj` among `keys` that are present but that Int would
    // replace by its default, as problems below `at`.
    static void CheckNumbers(const Json::Value& obj, std::initializer_list<const char*> keys,
                             const std::string& at, std::vector<ConfigProblem>& out);
};
