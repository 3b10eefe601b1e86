// One archive (tar.gz) of a board's configuration, for GET /ui/api/backup,
// the "Backup Configuration" command and the copy a restore keeps of what
// it replaces.
//
// It holds "lyrd-backup.json" first (what made it and what it holds, so a
// restore knows one of ours), "settings" (secrets - passwords and tokens -
// left out unless asked for), and the folders "config" (schedule, outputs,
// inputs, presets, ...), "playlists" and "scripts"; on request also
// "sequences", "music" and "videos" (media), "effects" and "images".
// Hidden files (temporary files, the last good copies) are left out.
//
// Threading: any thread; the files are read as they are.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class Backup {
public:
    static constexpr const char* MANIFEST = "lyrd-backup.json";
    static constexpr int FORMAT = 1;

    struct Options {
        bool secrets = false;
        bool sequences = false, media = false, effects = false, images = false;
    };

    // The folders written for these options, in order.
    static std::vector<std::string> Folders(const Options& o);
    // The folders every backup holds (a restore replaces these whole).
    static const std::vector<std::string>& ConfigFolders();
    // The folders a backup may add on request (a restore adds their files).
    static const std::vector<std::string>& MediaFolders();
    // The settings file's text without the secret settings.
    static std::string SettingsWithoutSecrets(const std::string& text);

    // Takes the archive's bytes as they are made; false ends the archive
    // (the reader went away).  Called on the writing thread.
    using Sink = std::function<bool(const char* data, size_t len)>;

    // Writes the archive to `fd`; "" or why not.
    static std::string Write(const std::string& mediaDir, const Options& o, int fd);
    // Writes the archive through `sink` as it is made, never whole in
    // memory or on disk (the download streams it); "" or why not.
    static std::string Write(const std::string& mediaDir, const Options& o, const Sink& sink);
    // The bytes the files of a backup come to before compression: the most
    // its archive can take on disk.
    static uint64_t SizeOf(const std::string& mediaDir, const Options& o);
    // Writes it whole to `path` (temporary file beside it, synced, renamed,
    // folder synced); "" or why not.
    static std::string WriteFile(const std::string& mediaDir, const Options& o, const std::string& path);
    // "lyrd-backup-<host>-<YYYYmmdd-HHMMSS>.tar.gz"
    static std::string FileName(const std::string& prefix = "lyrd-backup");
};
