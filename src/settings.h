// The settings store: one flat set of string-valued keys, filled at start-up
// from the media directory's "settings" file over the defaults described in
// the install directory's "www/settings.json".  Also owns the operating mode
// and the two base directories.
//
// Threading: getters and SetSetting may be called from any thread (they
// share a small lock around `values`); the page's saves call SetSetting on
// HTTP workers, start-up on the main thread.  The public fields are for
// start-up code and tests.
//
// Change hooks: code whose behaviour follows a setting registers a hook for
// it (AddSettingHook) instead of SetSetting knowing about it.  A hook runs on
// the thread that called SetSetting, after the value is stored, with no lock
// of this module held (it may read settings, and set others).  Hooks of
// different settings may run at the same time on different threads: a hook
// guards its own state.  A hook may refuse a value by returning the reason:
// the previous value is put back, the hooks that already accepted the new
// value are called again with the previous one, and SetSetting returns 0.
// Hooks registered before LoadSettings also see the values of the file.
#pragma once

#include <json/json.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

enum lyrMode { BRIDGE_MODE = 1, PLAYER_MODE = 2, MASTER_MODE = 6, REMOTE_MODE = 8 };

class SettingsConfig {
public:
    SettingsConfig();
    void Init();
    void LoadSettingsInfo();

    enum lyrMode lyrMode;
    Json::Value settingsInfo;
    Json::Value values;
};

extern SettingsConfig settings;

int LoadSettings(const char* unused);
std::string getSetting(const char* name, const char* def = "");
int getSettingInt(const char* name, int def = 0);
// Setting a secret (see IsSecretSetting) also hands its value to the log,
// which then never writes it.  1 when set, 0 when a hook refused the value
// (the previous one stays).
int SetSetting(std::string name, std::string value);
int SetSetting(std::string name, int value);
int SaveSettings();

// "" accepts the value, any other text refuses it (see above).
using SettingHook = std::function<std::string(const std::string& name, const std::string& value)>;
// `name` is a setting's name, or a prefix followed by '*' ("LogLevel_*").
// Returns an id for RemoveSettingHook.  Hooks run in the order they were added.
int AddSettingHook(const std::string& name, SettingHook hook);
void RemoveSettingHook(int id);

// Settings saved to the file whose description says "restart": true take
// effect when the daemon starts again; until then they are listed here (and
// in the status as "restartNeeded"), so that the page never hides a saved
// value that is not in effect.  Any thread.
void MarkRestartNeeded(const std::string& name);
// A restart setting was saved as `saved`: it waits for a restart while that
// differs from the value in effect (the one read at start-up), and waits no
// more once a later save puts the value in effect back.  True when it waits.
// Any thread.
bool NoteSavedRestartSetting(const std::string& name, const std::string& saved);
std::vector<std::string> RestartNeededSettings();
// The description of a setting asks for a restart to take effect.
bool SettingNeedsRestart(const std::string& name);

// Judges the settings file's text: "" when it can be used, else why not.
// Empty text is a board with no settings yet, unless `lastGood` (the text
// of the last good copy, may be "") held settings: then it, like any text
// without a known setting the last good copy had, is a write cut short
// (`known`: the described settings' names; null counts every name).
// Control bytes (binary data), a JSON document, a last line cut inside its
// quotes, or more lines that are no `name = value` than lines that are,
// are garbage.  A pure function.
std::string CheckSettingsText(const std::string& text, const std::string& lastGood,
                              const std::set<std::string>* known = nullptr);
// Passwords and tokens: names ending in "Password" or "Token", and settings
// whose description says "secret": true or "type": "password".  Their
// values never appear in a log line, a read of the settings or a report.
bool IsSecretSetting(const std::string& name);
// The values of the secret settings now held, those of at least minLength
// characters (shorter ones would mask common words); a snapshot.
std::vector<std::string> SecretSettingValues(size_t minLength);
// Stores values in the media directory's settings file: each becomes a
// `name = "value"` line in place of the line of that name, or is appended.
// The file is replaced in one rename; false (and the file unchanged) on
// error.  The values in memory are not touched.
// The file is written with at most SETTINGS_FILE_MODE (it holds secrets).
bool WriteSettingsFile(const std::map<std::string, std::string>& values);
constexpr unsigned SETTINGS_FILE_MODE = 0640;
// Narrows an open settings file to SETTINGS_FILE_MODE when it allows more
// (logged); LoadSettings does this at start-up.
void RestrictSettingsFileMode(int fd, const std::string& path);
void UpgradeSettings();

::lyrMode getLyrmode();
char* modeToString(int mode);
std::string getLyrmodeStr(::lyrMode mode = static_cast<::lyrMode>(0));
// True for a mode text SetSetting accepts ("player", "remote", "bridge", "master").
bool IsKnownModeString(const std::string& text);

std::string getLyrDDir(const std::string& suffix = "");
std::string getLyrMediaDir(const std::string& suffix = "");
char* trimwhitespace(const char* s, int quotesToo);

// Test seam: forget the cached install and media directories.
void ResetLyrDirsForTesting(const std::string& binDir, const std::string& mediaDir);
