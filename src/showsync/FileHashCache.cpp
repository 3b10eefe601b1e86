#include "showsync/FileHashCache.h"

#include <fcntl.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common.h"
#include "platform/Logging.h"

Sha256::Sha256() : ctx(EVP_MD_CTX_new()) {
    if (ctx) EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx), EVP_sha256(), nullptr);
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx));
}

void Sha256::update(const void* data, size_t len) {
    if (ctx && len) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), data, len);
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ctx || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx), digest, &n) != 1) return "";
    return Hex(digest, n);
}

std::string Sha256::Hex(const unsigned char* bytes, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

std::string Sha256::OfFile(const std::string& path, std::string& error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = strerror(errno);
        return "";
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 sha;
    std::vector<char> buf(1 << 18);
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = strerror(errno);
            close(fd);
            return "";
        }
        if (n == 0) break;
        sha.update(buf.data(), static_cast<size_t>(n));
    }
    close(fd);
    return sha.hex();
}

bool Sha256::IsHex(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

FileHashCache::FileHashCache(std::string stateFile) : stateFile(std::move(stateFile)) {}

bool FileHashCache::Matches(const Entry& e, const struct stat& st) {
    return e.size == uint64_t(st.st_size) && e.inode == uint64_t(st.st_ino) &&
           e.mtimeNs == int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::string FileHashCache::Known(const std::string& path, const struct stat& st) {
    std::lock_guard<std::mutex> l(lock);
    auto it = entries.find(path);
    return it != entries.end() && Matches(it->second, st) ? it->second.sha256 : "";
}

void FileHashCache::Remember(const std::string& path, const struct stat& st, const std::string& sha256) {
    Entry e;
    e.size = uint64_t(st.st_size);
    e.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    e.inode = uint64_t(st.st_ino);
    e.sha256 = sha256;
    std::lock_guard<std::mutex> l(lock);
    entries[path] = e;
    dirty = true;
}

std::string FileHashCache::Hash(const std::string& path, std::string* error) {
    struct stat before;
    if (stat(path.c_str(), &before) != 0) {
        if (error) *error = strerror(errno);
        return "";
    }
    if (!S_ISREG(before.st_mode)) {
        if (error) *error = "not a file";
        return "";
    }
    std::string known = Known(path, before);
    if (!known.empty()) return known;
    std::string why;
    std::string sha = Sha256::OfFile(path, why);
    if (sha.empty()) {
        if (error) *error = why;
        return "";
    }
    {
        std::lock_guard<std::mutex> l(lock);
        computed++;
    }
    // A file that changed while it was read gets an answer for this once,
    // but is not remembered: the next look hashes what it has become.
    struct stat after;
    if (stat(path.c_str(), &after) == 0 && after.st_size == before.st_size && after.st_ino == before.st_ino &&
        after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec)
        Remember(path, after, sha);
    return sha;
}

uint64_t FileHashCache::Computed() const {
    std::lock_guard<std::mutex> l(lock);
    return computed;
}

void FileHashCache::Load() {
    if (stateFile.empty() || !FileExists(stateFile)) return;
    Json::Value doc;
    if (!LoadJsonFromFile(stateFile, doc) || !doc.isObject() || !doc["files"].isObject()) {
        LogWarn(VB_SYNC, "File hash table %s is not readable; the files are hashed again\n",
                stateFile.c_str());
        return;
    }
    std::lock_guard<std::mutex> l(lock);
    for (const std::string& path : doc["files"].getMemberNames()) {
        const Json::Value& v = doc["files"][path];
        if (!v.isObject() || !v["sha256"].isString() || !Sha256::IsHex(v["sha256"].asString())) continue;
        Entry e;
        e.size = uint64_t(JsonInt64(v["size"], 0));
        e.mtimeNs = JsonInt64(v["mtimeNs"], 0);
        e.inode = uint64_t(JsonInt64(v["inode"], 0));
        e.sha256 = v["sha256"].asString();
        entries[path] = e;
    }
    dirty = false;
}

bool FileHashCache::Save() {
    Json::Value doc;
    {
        std::lock_guard<std::mutex> l(lock);
        if (stateFile.empty() || !dirty) return true;
        Json::Value& files = doc["files"] = Json::Value(Json::objectValue);
        for (const auto& e : entries) {
            Json::Value& v = files[e.first];
            v["size"] = Json::UInt64(e.second.size);
            v["mtimeNs"] = Json::Int64(e.second.mtimeNs);
            v["inode"] = Json::UInt64(e.second.inode);
            v["sha256"] = e.second.sha256;
        }
        dirty = false;
    }
    if (PutFileContents(stateFile, SaveJsonToString(doc, ""))) return true;
    std::lock_guard<std::mutex> l(lock);
    dirty = true;
    return false;
}
