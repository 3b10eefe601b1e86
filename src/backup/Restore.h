// Puts a backup archive (Backup.h) in place of the board's configuration.
//
// Nothing is replaced until the whole archive has been read and every file
// in it checked with the daemon's own loaders (ConfigCheck): a truncated,
// damaged or foreign archive, a path that leaves its folder, a link or a
// device, or one file that would not load is refused with the reason, and
// the board stays as it was.  The files are unpacked into a staging folder
// of the media directory's "tmp" first, within a budget of bytes and
// entries (Budget); the staging folder is removed on every way out (a
// refusal, an error, an exception) except a power cut after the plan was
// written, which the next start finishes.  A full disk is reported as such
// ("No space left ..."), never as another error.
//
// Then the configuration being replaced is kept as an archive of its own
// ("backups/before-restore-<host>-<time>.tar.gz", secrets included: it is
// the board's own), and the folders "config", "playlists" and "scripts" are
// exchanged whole with the staged ones (one rename each), the settings file
// replaced; media folders in the archive have their files added or replaced.
// Secrets the archive left out keep their current values.
//
// A power cut in the middle is finished at the next start
// (FinishInterrupted, before the settings are read): the staging folder holds
// the plan, and each exchanged folder carries a marker until the end.
//
// Threading: one restore at a time (a lock); any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Restore {
public:
    struct Result {
        std::string error;     // "" on success
        int code = 200;        // HTTP status for the error
        std::string previous;  // path of the archive of the replaced configuration
        int files = 0;         // files restored
    };

    // archivePath: a .tar.gz as Backup writes it; mediaDir: the board's.
    static Result Run(const std::string& mediaDir, const std::string& archivePath);
    // Completes (or discards, when it never got past checking) a restore a
    // crash or power cut interrupted.  Returns true when one was completed.
    static bool FinishInterrupted(const std::string& mediaDir);
    // Largest single configuration file taken (media files are not limited).
    static constexpr size_t MAX_CONFIG_FILE = 16u << 20;
    // Most entries an archive may hold (a board's configuration and media
    // come to hundreds; each entry costs a file and a check).
    static constexpr size_t MAX_ENTRIES = 20000;

    // What unpacking may take: the media directory's free space less the
    // upload reserve (FileStore::kReserveBytes) the show keeps, and
    // MAX_ENTRIES.  Checked while extracting, so an archive that unpacks
    // to far more than it weighs stops at the budget.
    struct Budget {
        uint64_t bytes = 0;
        size_t entries = 0;
        std::string why;  // the budget in words, for the refusal
    };
    static Budget BudgetFor(const std::string& mediaDir);
    // Run with a budget of its own (tests).
    static Result Run(const std::string& mediaDir, const std::string& archivePath, const Budget& budget);

private:
    static Result RunLocked(const std::string& mediaDir, const std::string& archivePath, const Budget& budget,
                            std::string& stage, bool& keepStage);
};
