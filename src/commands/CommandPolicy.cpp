#include "commands/CommandPolicy.h"

#include <set>

#include "common.h"
#include "settings.h"

bool CommandPolicy::NamedAllowed(const std::string& name, bool tokenSet, const std::string& list) {
    if (!tokenSet) return true;
    for (std::string allowed : split(list, ',')) {
        TrimWhiteSpace(allowed);
        if (allowed == "*" || (!allowed.empty() && allowed == name)) return true;
    }
    return false;
}

bool CommandPolicy::TextAllowed(const std::string& command, bool tokenSet) {
    if (!tokenSet) return true;
    static const std::set<std::string> playback = {"p",
                                                   "P",
                                                   "S",
                                                   "StopGracefully",
                                                   "L",
                                                   "StopGracefullyAfterLoop",
                                                   "d",
                                                   "StopNow",
                                                   "v",
                                                   "NextPlaylistItem",
                                                   "PrevPlaylistItem"};
    std::string first(command.c_str());  // a NUL ends a datagram's text
    first = first.substr(0, first.find(','));
    return playback.count(first) != 0;
}

bool CommandPolicy::NamedAllowed(const std::string& name) {
    return NamedAllowed(name, !getSetting("APIToken").empty(), getSetting("CommandsWithoutToken"));
}

bool CommandPolicy::TextAllowed(const std::string& command) {
    return TextAllowed(command, !getSetting("APIToken").empty());
}
