/*
 * Writes a gzip-compressed pax tar backup: a JSON manifest first, then the settings file, then
 * every regular file directly inside each chosen folder of the media directory. Folders picks the
 * folders from Options, and the config folders always go in. Write streams the archive to a
 * descriptor it is given. WriteFile builds it in a temporary file beside the target and renames it
 * into place only when everything succeeded. Errors come back as text, with "" meaning success,
 * and the first error stops any further entries.
 */
#include "backup/Backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common.h"
#include "platform/Version.h"
#include "settings.h"
#include "webpage/SettingsApi.h"

namespace {

// Owns the libarchive handle and frees it on every return path; error() falls back to generic text
// when libarchive gives no message.
struct ArchiveWriter {
    struct archive* a = archive_write_new();
    ~ArchiveWriter() { archive_write_free(a); }
    std::string error() const { return archive_error_string(a) ? archive_error_string(a) : "archive error"; }
};

// Stores an in-memory string as a regular 0644 file with the given mtime; empty data gets a header
// only, since no data write is made.
std::string addBytes(ArchiveWriter& w, const std::string& name, const std::string& data, time_t mtime) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, la_int64_t(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_mtime(e, mtime, 0);
    int r = archive_write_header(w.a, e);
    archive_entry_free(e);
    if (r != ARCHIVE_OK) return w.error();
    if (!data.empty() && archive_write_data(w.a, data.data(), data.size()) < 0) return w.error();
    return "";
}

// Copies a file from disk, keeping its permission bits and mtime. A file that cannot be opened is
// an error, but one that fstat fails on or that is not regular is skipped by returning "".
std::string addFile(ArchiveWriter& w, const std::string& name, const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot read " + name + ": " + strerror(errno);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return "";  // vanished or not a file: nothing to keep
    }
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, la_int64_t(st.st_size));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, st.st_mode & 0777);
    archive_entry_set_mtime(e, st.st_mtime, 0);
    int r = archive_write_header(w.a, e);
    archive_entry_free(e);
    std::string error;
    if (r != ARCHIVE_OK) error = w.error();
    // Exactly the size announced: a file that grows meanwhile is cut there,
    // one that shrinks is padded by the archive.
    char buf[65536];
    off_t left = st.st_size;
    // A failed header leaves error set, so no data is read at all; otherwise the loop ends at end
    // of file, on a read error or on the first failed archive write.
    while (error.empty() && left > 0) {
        ssize_t n = read(fd, buf, size_t(std::min<off_t>(left, sizeof(buf))));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (archive_write_data(w.a, buf, size_t(n)) < 0) error = w.error();
        left -= n;
    }
    close(fd);
    return error;
}

// Returns the sorted names of regular files directly in dir, so the archive order does not depend
// on readdir. lstat excludes symlinks and subdirectories, names starting with '.' are skipped, and
// a missing directory gives an empty list.
std::vector<std::string> filesOf(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        struct stat st;
        if (lstat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string isoNow() {
    return FormatTime(time(nullptr), "%Y-%m-%dT%H:%M:%SZ", true);
}

}  // namespace

const std::vector<std::string>& Backup::ConfigFolders() {
    static const std::vector<std::string> f{"config", "playlists", "scripts"};
    return f;
}

const std::vector<std::string>& Backup::MediaFolders() {
    static const std::vector<std::string> f{"sequences", "music", "videos", "effects", "images"};
    return f;
}

// Config folders come first, then the optional ones in a fixed order; media adds both music and
// videos. For example, sequences and images alone give config, playlists, scripts, sequences,
// images.
std::vector<std::string> Backup::Folders(const Options& o) {
    std::vector<std::string> f = ConfigFolders();
    if (o.sequences) f.push_back("sequences");
    if (o.media) {
        f.push_back("music");
        f.push_back("videos");
    }
    if (o.effects) f.push_back("effects");
    if (o.images) f.push_back("images");
    return f;
}

// Works line by line, keeping each line's newline, and also handles a last line without one. The
// name is the text before the first '=', trimmed and stripped of surrounding quotes, so `"ApiKey"
// = x` is checked as ApiKey. A line with no '=' is checked whole, and blank lines are kept.
std::string Backup::SettingsWithoutSecrets(const std::string& text) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end + 1 - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        std::string name = line.substr(0, line.find('='));
        TrimWhiteSpace(name);
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
            name = name.substr(1, name.size() - 2);
        if (!name.empty() && SettingsApi::isSecret(name)) continue;
        out += line;
    }
    return out;
}

std::string Backup::FileName(const std::string& prefix) {
    // Not time(): it reads the coarse clock, which can still show the last
    // second for a few milliseconds after other programs see the next one.
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &tm);
    std::string host = getSetting("HostName");
    std::string safe;
    // Characters other than letters, digits, '-' and '_' become '_', so host "my show" gives
    // prefix-my_show-stamp.tar.gz; an empty host name drops that segment and its dash.
    for (unsigned char c : host) safe += (isalnum(c) || c == '-' || c == '_') ? char(c) : '_';
    return prefix + (safe.empty() ? "" : "-" + safe) + "-" + stamp + ".tar.gz";
}

std::string Backup::Write(const std::string& mediaDir, const Options& o, int fd) {
    ArchiveWriter w;
    if (archive_write_add_filter_gzip(w.a) != ARCHIVE_OK ||
        archive_write_set_format_pax_restricted(w.a) != ARCHIVE_OK ||
        archive_write_open_fd(w.a, fd) != ARCHIVE_OK)
        return w.error();
    time_t now = time(nullptr);
    Json::Value manifest(Json::objectValue);
    manifest["format"] = FORMAT;
    manifest["program"] = "lyrd";
    manifest["version"] = getLyrVersion();
    manifest["created"] = isoNow();
    manifest["host"] = getSetting("HostName");
    manifest["secrets"] = o.secrets;
    for (const auto& f : Folders(o)) manifest["folders"].append(f);
    std::string error = addBytes(w, MANIFEST, SaveJsonToString(manifest, "\t") + "\n", now);
    std::string settingsPath = mediaDir + "/settings";
    if (error.empty() && FileExists(settingsPath)) {
        std::string text = GetFileContents(settingsPath);
        error = addBytes(w, "settings", o.secrets ? text : SettingsWithoutSecrets(text), now);
    }
    // After an error the inner break skips the files of every remaining folder, so nothing more is
    // added.
    for (const auto& folder : Folders(o)) {
        for (const auto& name : filesOf(mediaDir + "/" + folder)) {
            if (!error.empty()) break;
            error = addFile(w, folder + "/" + name, mediaDir + "/" + folder + "/" + name);
        }
    }
    // Closing writes the gzip trailer; on an earlier error it is not called and the destructor
    // only frees the handle.
    if (error.empty() && archive_write_close(w.a) != ARCHIVE_OK) error = w.error();
    return error;
}

std::string Backup::WriteFile(const std::string& mediaDir, const Options& o, const std::string& path) {
    // mkostemp rewrites the XXXXXX in place, which is why it is given the string's own buffer.
    std::string tmp = path + ".tmp.XXXXXX";  // the pattern the start-up sweep removes
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) return "cannot create " + path + ": " + strerror(errno);
    fchmod(fd, 0640);  // secrets may be inside
    std::string error = Write(mediaDir, o, fd);
    // The data is synced before the rename and the directory after it. On any failure the
    // temporary file is unlinked and an existing file at path is left untouched.
    if (error.empty() && fsync(fd) != 0) error = std::string("cannot sync: ") + strerror(errno);
    if (close(fd) != 0 && error.empty()) error = std::string("cannot close: ") + strerror(errno);
    if (error.empty() && rename(tmp.c_str(), path.c_str()) != 0)
        error = std::string("cannot rename: ") + strerror(errno);
    if (!error.empty()) {
        unlink(tmp.c_str());
        return error;
    }
    SyncFolderOf(path);
    return "";
}
