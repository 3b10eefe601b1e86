// SHA-256 of the show's files, worked out once per version of a file: a
// file is known by its path, size, modification time (nanoseconds) and
// inode, so a file replaced by an upload (a new inode) or edited in place (a
// new time) is hashed again and an unchanged one never is.  The table can be
// kept in a file (written whole) so that a restart does not hash every
// media file again.
//
// Sha256 is the incremental digest the uploads use while bytes arrive.
//
// Threading: FileHashCache is safe from any thread; a file is hashed
// without the lock held, so two threads may hash the same new file at once
// (both get the same answer).  A Sha256 object belongs to one thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t len);
    // Lower-case hex of the digest; the object is spent afterwards.
    std::string hex();

    // Hex of a whole file's content; "" (and error) when it cannot be read.
    static std::string OfFile(const std::string& path, std::string& error);
    // 64 lower-case hex digits.
    static bool IsHex(const std::string& text);
    // Lower-case hex of bytes.
    static std::string Hex(const unsigned char* bytes, size_t n);

private:
    void* ctx;
};

class FileHashCache {
public:
    // stateFile: where the table is kept between runs ("": memory only).
    explicit FileHashCache(std::string stateFile = "");

    // The hash of the file as it is now: remembered, or computed and then
    // remembered.  "" with error when the file cannot be read.
    std::string Hash(const std::string& path, std::string* error = nullptr);
    // Remembered only: "" when the file as `st` describes it is not known.
    std::string Known(const std::string& path, const struct stat& st);
    // Records a hash worked out elsewhere (an upload hashes as it writes).
    void Remember(const std::string& path, const struct stat& st, const std::string& sha256);
    // Drops every path for which keep() is false.
    template <typename F>
    void Prune(F keep) {
        std::lock_guard<std::mutex> l(lock);
        for (auto it = entries.begin(); it != entries.end();) {
            if (keep(it->first)) {
                ++it;
            } else {
                it = entries.erase(it);
                dirty = true;
            }
        }
    }

    // Reads the state file (a missing or bad one starts empty); writes it
    // whole when something changed since.  Save returns false when the
    // write failed (the table stays in memory).
    void Load();
    bool Save();

    // Files hashed (not found in the table) since construction.
    uint64_t Computed() const;

private:
    struct Entry {
        uint64_t size = 0;
        int64_t mtimeNs = 0;
        uint64_t inode = 0;
        std::string sha256;
    };
    static bool Matches(const Entry& e, const struct stat& st);

    const std::string stateFile;
    mutable std::mutex lock;
    std::map<std::string, Entry> entries;
    bool dirty = false;
    uint64_t computed = 0;
};
