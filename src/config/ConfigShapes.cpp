#include "config/ConfigShapes.h"

#include <functional>
#include <map>

namespace {

std::string list(const Json::Value& v, const std::string& key) {
    return v.isArray() ? "" : "\"" + key + "\" must be a list";
}

std::string outputs(const Json::Value& doc) {
    if (!doc.isObject()) return "it must hold a JSON object with a \"channelOutputs\" list";
    // An object without the list is an empty configuration, as the page writes it.
    if (!doc.isMember("channelOutputs")) return "";
    return list(doc["channelOutputs"], "channelOutputs");
}

std::string inputs(const Json::Value& doc) {
    if (!doc.isObject() || !doc.isMember("channelInputs"))
        return "it must hold a JSON object with a \"channelInputs\" list";
    return list(doc["channelInputs"], "channelInputs");
}

std::string remaps(const Json::Value& doc) {
    if (doc.isArray()) return "";
    if (doc.isObject() && doc.isMember("remaps")) return list(doc["remaps"], "remaps");
    return "it must hold a list of remaps, or a JSON object with a \"remaps\" list";
}

std::string models(const Json::Value& doc) {
    if (!doc.isObject()) return "it must hold a JSON object with a \"models\" list";
    if (!doc.isMember("models")) return "";
    return list(doc["models"], "models");
}

// An entry the scheduler cannot read is left out by it and shown by the page.
std::string schedule(const Json::Value& doc) {
    return doc.isArray() ? "" : "it must hold a JSON array";
}

std::string volume(const Json::Value& doc) {
    return doc.isObject() && doc["volume"].isNumeric() ? "" : "it must hold {\"volume\": a number}";
}

std::string presets(const Json::Value& doc) {
    return doc.isObject() && (doc["commands"].isArray() || doc["commands"].isNull())
               ? ""
               : "it must hold {\"commands\": [...]}";
}

using Shape = std::function<std::string(const Json::Value&)>;

// One row per configuration file.
const std::map<std::string, Shape>& table() {
    static const std::map<std::string, Shape> shapes = {
        {"co-universes.json", outputs},   {"ci-universes.json", inputs}, {"channelremap.json", remaps},
        {"model-overlays.json", models},  {"schedule.json", schedule},   {"volume.json", volume},
        {"commandPresets.json", presets},
    };
    return shapes;
}

}  // namespace

namespace ConfigShapes {

std::string Check(const std::string& name, const Json::Value& doc) {
    auto it = table().find(name);
    return it == table().end() ? "" : it->second(doc);
}

bool Known(const std::string& name) {
    return table().count(name) != 0;
}

std::string KnownFileOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    std::string name = path.substr(slash + 1);
    std::string folder = path.substr(0, slash);
    size_t up = folder.rfind('/');
    std::string last = up == std::string::npos ? folder : folder.substr(up + 1);
    return last == "config" && Known(name) ? name : "";
}

}  // namespace ConfigShapes
