// A backup archive (tar.gz) as POST /ui/api/restore receives it, through
// Restore::Run: the reading, the path and kind checks, the check of every
// configuration file and, for an archive that passes, the exchange of the
// folders and the archive of what it replaced.
//
// Neutralised: every path lies in the sandbox; the folders a restore
// replaces are put back to a small fixed configuration after each input, and
// the archives of replaced configurations are deleted.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "backup/Restore.h"
#include "platform/Warnings.h"

namespace {

void reset() {
    std::string media = fuzz::MediaDir();
    if (system(("rm -rf '" + media + "/config' '" + media + "/playlists' '" + media + "/scripts' '" + media +
                "/backups' '" + media + "/sequences' '" + media + "/music' '" + media + "/videos' '" + media +
                "/effects' '" + media + "/images' '" + media + "/tmp'")
                   .c_str()) != 0) {
    }
    for (const char* f : {"/config", "/playlists", "/scripts", "/tmp"})
        mkdir(fuzz::MediaPath(f).c_str(), 0775);
    fuzz::WriteFile(fuzz::MediaPath("/settings"), "HostName = \"fuzz\"\n");
    fuzz::WriteFile(fuzz::MediaPath("/config/schedule.json"), "[]");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (fuzz::MediaDir(), reset(), true);
    (void)ready;
    std::string archive = fuzz::MediaPath("/upload.tar.gz");
    fuzz::WriteFile(archive, data, size);
    Restore::Result r = Restore::Run(fuzz::MediaDir(), archive);
    if (r.error.empty()) reset();  // it replaced the configuration: put it back
    fuzz::RemoveFile(archive);
    WarningHolder::ClearWarnings();
    return 0;
}
