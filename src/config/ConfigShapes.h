// The shape of each configuration file, the one check every reader of it
// applies: the daemon's loaders (through LastGoodConfig::LoadJson, which
// looks the file up here by name), the page's validators and the backup's
// check.  A file that fails it is never taken as good: its last good version
// stays, is used and is warned about until the file is mended.
//
// Only what makes the whole file unusable is a shape fault (the wrong kind of
// document, its list missing or not a list); a single bad entry is left out
// by its loader and reported by the page's validator.
//
// Pure functions over JSON documents; any thread.
#pragma once

#include <json/json.h>

#include <string>

namespace ConfigShapes {

// "" when `doc` has the shape of configuration file `name` (its base name,
// e.g. "co-universes.json"), else why not, as a sentence part that follows
// "can not be used (...)".  A name without a known shape: "".
std::string Check(const std::string& name, const Json::Value& doc);

// Whether `name` (a base name) is a configuration file with a known shape.
bool Known(const std::string& name);

// The base name when `path` is a file directly in a folder named "config"
// and of a known shape, else "".
std::string KnownFileOf(const std::string& path);

}  // namespace ConfigShapes
