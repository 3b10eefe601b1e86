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
    // Members of `obj` among `keys` that are present but that Int would
    // replace by its default, as problems below `at`.
    static void CheckNumbers(const Json::Value& obj, std::initializer_list<const char*> keys,
                             const std::string& at, std::vector<ConfigProblem>& out);
};
