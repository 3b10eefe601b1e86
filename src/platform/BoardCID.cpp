#include "platform/BoardCID.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include "common.h"
#include "platform/Logging.h"
#include "settings.h"

namespace BoardCID {

namespace {

std::mutex lock;
bool loaded = false;
CID current{};
std::atomic<uint32_t> generation{0};
std::string overridePath;

// Under the lock.
std::string pathLocked() {
    return overridePath.empty() ? getLyrMediaDir("/board-cid") : overridePath;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Saves the CID; a board that cannot write keeps it for this run (it is
// made again at the next start, which is no worse than a machine ID).
void save(const std::string& path, const CID& cid) {
    if (!PutFileContents(path, Format(cid) + "\n"))
        LogWarn(VB_GENERAL, "Could not keep the board's sACN CID in %s: it changes at the next start\n",
                path.c_str());
}

// Under the lock.
void load() {
    if (loaded) return;
    loaded = true;
    std::string path = pathLocked();
    std::string text = FileExists(path) ? GetFileContents(path) : "";
    TrimWhiteSpace(text);
    if (Parse(text, current)) return;
    if (!text.empty())
        LogWarn(VB_GENERAL, "%s does not hold a UUID; the board takes a new sACN CID\n", path.c_str());
    current = Random();
    save(path, current);
    LogInfo(VB_GENERAL, "The board's sACN CID is %s (new)\n", Format(current).c_str());
}

}  // namespace

std::string Path() {
    std::lock_guard<std::mutex> l(lock);
    return pathLocked();
}

void SetPathForTests(const std::string& path) {
    std::lock_guard<std::mutex> l(lock);
    overridePath = path;
    loaded = false;
}

CID Get() {
    std::lock_guard<std::mutex> l(lock);
    load();
    return current;
}

uint32_t Generation() {
    return generation.load();
}

CID Renew(const std::string& why) {
    CID next = Random();
    std::string before, path;
    {
        std::lock_guard<std::mutex> l(lock);
        load();
        before = Format(current);
        current = next;
        path = pathLocked();
        generation++;
    }
    save(path, next);
    LogWarn(VB_GENERAL, "The board's sACN CID %s was also %s; it now sends as %s\n", before.c_str(),
            why.c_str(), Format(next).c_str());
    return next;
}

std::string Format(const CID& cid) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < cid.size(); i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += digits[cid[i] >> 4];
        s += digits[cid[i] & 15];
    }
    return s;
}

bool Parse(const std::string& text, CID& out) {
    if (text.size() != 36) return false;
    CID cid{};
    int n = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
            continue;
        }
        int v = hexValue(text[i]);
        if (v < 0) return false;
        cid[n / 2] = uint8_t(n % 2 ? cid[n / 2] | v : v << 4);
        n++;
    }
    if (cid == CID{}) return false;
    out = cid;
    return true;
}

CID Random() {
    CID cid{};
    size_t got = 0;
    while (got < cid.size()) {
        ssize_t n = getrandom(cid.data() + got, cid.size() - got, 0);
        if (n > 0) {
            got += size_t(n);
        } else if (n < 0 && errno != EINTR) {
            // No kernel generator (very old kernel): the C++ one is good
            // enough to tell two boards apart.
            std::random_device rd;
            for (auto& b : cid) b = uint8_t(rd());
            break;
        }
    }
    cid[6] = (cid[6] & 0x0F) | 0x40;  // version 4: random
    cid[8] = (cid[8] & 0x3F) | 0x80;  // RFC 4122 variant
    return cid;
}

std::string PublicId(const std::string& systemUUID) {
    std::string text = "lyrd board id:" + systemUUID;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    CID id{};
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) == 1 && len >= 16)
        memcpy(id.data(), digest, 16);
    id[6] = (id[6] & 0x0F) | 0x80;  // version 8: vendor-specific
    id[8] = (id[8] & 0x3F) | 0x80;
    return Format(id);
}

}  // namespace BoardCID
