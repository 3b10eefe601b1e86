// The JSON of a restore archive: the fuzz input becomes the text of
// "lyrd-backup.json" and of a configuration file (split at "\n--\n") of an
// otherwise well-formed tar.gz, so every input reaches the manifest check
// and the configuration checks behind the archive reading, where deeply
// nested, huge or broken JSON must be refused with a reason, never crash,
// and leave nothing in tmp/.
//
// Neutralised: every path lies in the sandbox; a restore that passes is put
// back to the small fixed configuration.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "backup/Restore.h"
#include "platform/Warnings.h"

namespace {

const char* const kFiles[] = {"config/schedule.json", "playlists/show.json", "config/co-universes.json",
                              "config/commandPresets.json", "settings"};

void reset() {
    std::string media = fuzz::MediaDir();
    if (system(("rm -rf '" + media + "/config' '" + media + "/playlists' '" + media + "/scripts' '" + media +
                "/backups' '" + media + "/tmp'")
                   .c_str()) != 0) {
    }
    for (const char* f : {"/config", "/playlists", "/scripts", "/tmp"})
        mkdir(fuzz::MediaPath(f).c_str(), 0775);
    fuzz::WriteFile(fuzz::MediaPath("/settings"), "HostName = \"fuzz\"\n");
    fuzz::WriteFile(fuzz::MediaPath("/config/schedule.json"), "[]");
}

void add(struct archive* a, const std::string& name, const std::string& data) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, la_int64_t(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (fuzz::MediaDir(), reset(), true);
    (void)ready;
    std::vector<std::string> pieces = fuzz::Pieces(data, size, 3);
    if (pieces.empty()) return 0;
    std::string archivePath = fuzz::MediaPath("/upload.tar.gz");
    struct archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    if (archive_write_open_filename(a, archivePath.c_str()) != ARCHIVE_OK) {
        archive_write_free(a);
        return 0;
    }
    // The manifest as given, or (a first piece "ok") a good one, so the
    // configuration file's JSON is reached too.
    add(a, "lyrd-backup.json",
        pieces[0] == "ok" ? "{\"format\": 1, \"program\": \"lyrd\", \"secrets\": false}" : pieces[0]);
    if (pieces.size() > 1) {
        unsigned which = pieces.size() > 2 && !pieces[2].empty() ? unsigned(pieces[2][0]) % 5 : 0;
        add(a, kFiles[which], pieces[1]);
    }
    archive_write_close(a);
    archive_write_free(a);
    Restore::Result r = Restore::Run(fuzz::MediaDir(), archivePath);
    if (r.error.empty()) reset();
    // Whatever the way out, the staging folder is gone.
    if (DIR* d = opendir(fuzz::MediaPath("/tmp").c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind("restore-", 0) == 0) abort();
        closedir(d);
    }
    fuzz::RemoveFile(archivePath);
    WarningHolder::ClearWarnings();
    return 0;
}
