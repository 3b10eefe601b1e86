// What a schedule document would start and end over the coming days, by
// the scheduler's own reading (Scheduler::ReadEntry) and expansion
// (Scheduler::Expand) of its entries, without saving or loading it:
//   {"from": now, "to": now + days, "items": [{"entry": index among the
//    loaded entries, "position": index in the document, "start", "end"
//    (epoch seconds), "startText", "endText" (the board's local time),
//    "playlist" or "command", "args", "repeat", "stopType"}]}
// ordered by start, then entry.  Occurrences under way at `now` are in.
// Entries the loader would leave out make errors, as on a save.
//
// Threading: stateless; reads the settings (location, "ScheduleDistance").
#pragma once

#include <json/json.h>

#include <ctime>
#include <vector>

#include "common.h"

class SchedulePreview {
public:
    // False with the problems when the document has errors.
    static bool Build(const Json::Value& doc, time_t now, int days, Json::Value& out,
                      std::vector<ConfigProblem>& problems);
};
