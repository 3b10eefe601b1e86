// The JSON and headers of the upload paths as an outsider sends them: the
// page editors' parser (ShowFiles::ParseJson and the checks of a playlist,
// a schedule and an output file), the configuration check a restore and the
// files API share (ConfigCheck), the loader's parser (LastGoodConfig), and
// the show copy's signature header (CopySignature::Parse and the remote's
// check).  The first byte picks the path; nesting, size and broken text
// must give a reason, never a crash or an exception.
//
// Pure over the input: nothing is written.
#include <json/json.h>

#include <string>

#include "FuzzSupport.h"
#include "backup/ConfigCheck.h"
#include "config/LastGoodConfig.h"
#include "showsync/CopySignature.h"
#include "webpage/ShowFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (fuzz::MediaDir(), true);
    (void)ready;
    if (size == 0) return 0;
    std::string text = fuzz::Text(data + 1, size - 1);
    Json::Value doc;
    std::string error;
    switch (data[0] % 6) {
        case 0:
            if (ShowFiles::ParseJson(text, doc, error)) ShowFiles::Check(ShowFiles::Kind::Playlist, "", doc);
            break;
        case 1:
            if (ShowFiles::ParseJson(text, doc, error)) ShowFiles::Check(ShowFiles::Kind::Schedule, "", doc);
            break;
        case 2:
            if (ShowFiles::ParseJson(text, doc, error))
                ShowFiles::Check(ShowFiles::Kind::Config, "co-universes.json", doc);
            break;
        case 3:
            for (const char* path : {"config/schedule.json", "playlists/a.json", "config/channelremap.json",
                                     "config/volume.json", "settings"})
                ConfigCheck::Check(path, text);
            break;
        case 4:
            LastGoodConfig::ParseJson(text, doc);
            break;
        default: {
            CopySignature::Parsed p;
            CopySignature::Parse(text, p);
            static CopySignature::Verifier verifier("fuzz", [] { return int64_t(1000000); });
            std::string body, why;
            verifier.Check("token", "POST", "/ui/api/files/sequences/a.lseq",
                           {{"sha256", text.substr(0, 64)}}, text, body, why);
            break;
        }
    }
    return 0;
}
