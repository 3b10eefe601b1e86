// What may run without the API token.  MQTT messages and other boards'
// sync command packets carry no token: with a token set they may run only
// the named commands of the "CommandsWithoutToken" setting (by default what
// Home Assistant's entities use: starting and stopping playlists, next,
// previous, volume) and only the playback text commands (p, P, S, L, d, v,
// next and previous item and their long names).  Scripts, settings,
// presets, shutdown and restart are never run that way unless named there.
// Without a token everything runs, as the rest of the API does.
//
// Threading: pure, or reads settings (thread-safe).
#pragma once

#include <string>

class CommandPolicy {
public:
    // Pure forms: list is comma-separated command names, "*" for all.
    static bool NamedAllowed(const std::string& name, bool tokenSet, const std::string& list);
    // command is a command socket line ("p,show,0").
    static bool TextAllowed(const std::string& command, bool tokenSet);

    // The same from the current settings.
    static bool NamedAllowed(const std::string& name);
    static bool TextAllowed(const std::string& command);
};
