#include "config/ConfigShapes.h"

#include <functional>
#include <map>

namespace {

// `list` (named `key` in the text) is a list whose entries are all objects.
std::string listOfObjects(const Json::Value& list, const std::string& key, const std::string& entry) {
    if (!list.isArray()) return "\"" + key + "\" must be a list";
    for (Json::ArrayIndex i = 0; i < list.size(); i++)
        if (!list[i].isObject())
            return "entry " + std::to_string(i + 1) + " of \"" + key + "\" must be " + entry +
                   " (a JSON object)";
    return "";
}

std::string outputs(const Json::Value& doc) {
    if (!doc.isObject()) return "it must hold a JSON object with a \"channelOutputs\" list";
    // An object without the list is an empty configuration, as the page writes it.
    if (!doc.isMember("channelOutputs")) return "";
    return listOfObjects(doc["channelOutputs"], "channelOutputs", "an output");
}

std::string inputs(const Json::Value& doc) {
    if (!doc.isObject() || !doc.isMember("channelInputs"))
        return "it must hold a JSON object with a \"channelInputs\" list";
    std::string why = listOfObjects(doc["channelInputs"], "channelInputs", "a group of inputs");
    if (!why.empty()) return why;
    const Json::Value& groups = doc["channelInputs"];
    for (Json::ArrayIndex i = 0; i < groups.size(); i++)
        if (!groups[i]["universes"].isArray())
            return "entry " + std::to_string(i + 1) + " of \"channelInputs\" must have a \"universes\" list";
    return "";
}

std::string remaps(const Json::Value& doc) {
    if (doc.isArray()) return listOfObjects(doc, "remaps", "a remap");
    if (doc.isObject() && doc.isMember("remaps")) return listOfObjects(doc["remaps"], "remaps", "a remap");
    return "it must hold a list of remaps, or a JSON object with a \"remaps\" list";
}

std::string models(const Json::Value& doc) {
    if (!doc.isObject()) return "it must hold a JSON object with a \"models\" list";
    if (!doc.isMember("models")) return "";
    return listOfObjects(doc["models"], "models", "a model");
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
