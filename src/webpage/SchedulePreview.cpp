#include "webpage/SchedulePreview.h"

#include <algorithm>

#include "Scheduler.h"
#include "common.h"
#include "settings.h"

namespace {

std::string localText(time_t t) {
    return FormatTime(t, "%a %Y-%m-%d %H:%M:%S");
}

struct Occurrence {
    time_t start, end;
    int entry;
    Json::Value item;
};

}  // namespace

bool SchedulePreview::Build(const Json::Value& doc, time_t now, int days, Json::Value& out,
                            std::vector<ConfigProblem>& problems) {
    problems = Scheduler::Check(doc);
    if (HasConfigErrors(problems)) return false;
    const time_t until = now + time_t(days) * 86400;
    // The daemon expands the current week (and "ScheduleDistance" days) at
    // every load and loads again at each new day, so over the next days it
    // runs what an expansion reaching a week further finds.
    int distance = getSettingInt("ScheduleDistance", 0);
    distance = distance < 0 ? -1 : std::max(distance, 7 * ((days + 6) / 7));
    ScheduleContext ctx = ScheduleContext::FromSettings(now);

    std::vector<Occurrence> found;
    int loaded = 0;
    for (Json::ArrayIndex i = 0; i < doc.size(); i++) {
        Json::Value element = doc[i];
        ScheduleEntry entry;
        bool missing = false;
        std::string warning;
        if (!Scheduler::ReadEntry(element, int(i), entry, missing, warning, nullptr)) continue;
        int index = loaded++;
        if (!entry.enabled) continue;
        int delta = 0;
        for (const auto& se : Scheduler::Expand(entry, ctx, distance, delta, 0)) {
            bool command = entry.playlist.empty();
            time_t end = command ? se.first : se.second;
            // A command runs only in its own second; a playlist while its window is open.
            if ((command ? end < now : end <= now) || se.first >= until) continue;
            Json::Value item(Json::objectValue);
            item["entry"] = index;
            item["position"] = int(i);
            item["start"] = Json::Int64(se.first);
            item["end"] = Json::Int64(end);
            item["startText"] = localText(se.first);
            item["endText"] = localText(end);
            if (command) {
                item["command"] = entry.command;
                item["args"] = entry.args;
            } else {
                item["playlist"] = entry.playlist;
                item["sequence"] = entry.sequence;
                item["repeat"] = entry.repeat;
                item["stopType"] = entry.stopType;
            }
            found.push_back({se.first, end, index, item});
        }
    }
    // The expansion may give one day twice (the Sunday look-back).
    std::stable_sort(found.begin(), found.end(), [](const Occurrence& a, const Occurrence& b) {
        return a.start != b.start ? a.start < b.start : a.entry < b.entry;
    });
    found.erase(std::unique(found.begin(), found.end(),
                            [](const Occurrence& a, const Occurrence& b) {
                                return a.start == b.start && a.end == b.end && a.entry == b.entry;
                            }),
                found.end());
    out = Json::Value(Json::objectValue);
    out["from"] = Json::Int64(now);
    out["to"] = Json::Int64(until);
    Json::Value& items = out["items"] = Json::Value(Json::arrayValue);
    for (const auto& o : found) items.append(o.item);
    return true;
}
