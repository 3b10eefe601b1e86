// The settings file ("<media>/settings", one name = "value" a line) through
// LoadSettings, including the upgrade that rewrites legacy mode values; with
// byte 0 odd, the settings description ("<install>/www/settings.json") that
// supplies the defaults instead.
//
// An unknown "lyrMode" is refused with a warning (the daemon goes on as a
// player), so every input runs; every path lies in the sandbox.
#include "FuzzSupport.h"
#include "platform/Warnings.h"
#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (fuzz::MediaDir(), true);
    (void)ready;
    if (size < 1) return 0;
    std::string text = fuzz::Text(data + 1, size - 1);
    if (data[0] & 1) {
        fuzz::WriteFile(fuzz::MediaPath("/www/settings.json"), text);
        settings.LoadSettingsInfo();
        fuzz::RemoveFile(fuzz::MediaPath("/www/settings.json"));
    } else {
        fuzz::WriteFile(fuzz::MediaPath("/settings"), text);
        LoadSettings(nullptr);
        // What readers of the store then see.
        (void)getSetting("lyrMode");
        (void)getSettingInt("LockstepEnabled");
        (void)getLyrmodeStr();
        fuzz::RemoveFile(fuzz::MediaPath("/settings"));
    }
    settings.values = Json::Value(Json::objectValue);
    settings.lyrMode = PLAYER_MODE;
    WarningHolder::ClearWarnings();
    fuzz::ResetLogLevels();
    return 0;
}
