/*
 * Client side of the show copy, talking to another board over plain HTTP with libcurl. Get and
 * Send each take the one reused easy handle from Handle, which clears the previous call's options,
 * then set their own options and hand off to Perform. Perform adds the options every request
 * shares, runs the transfer and turns the outcome into a Reply. Send streams a byte range of a
 * local file through readBody and reports progress through onProgress, both driven by the Body it
 * owns for the call. Escape, Proof, Challenge and HashRange are static helpers that the caller and
 * Send use to build URLs, answer the token challenge and hash the bytes being signed.
 */
#include "showsync/RemoteLink.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "common.h"
#include "showsync/CopySignature.h"
#include "showsync/FileHashCache.h"

namespace {

// A remote's answers are small (its file list is the largest); one that
// keeps sending is cut off rather than held in memory.
constexpr size_t kMaxReplyBytes = 8u << 20;

// Appends each chunk libcurl delivers to the reply string. Returning a count other than size*count
// makes libcurl end the transfer with a write error, so an answer past 8 MiB becomes a Reply with
// error set rather than a truncated body.
size_t collect(char* data, size_t size, size_t count, void* out) {
    std::string* reply = static_cast<std::string*>(out);
    if (reply->size() + size * count > kMaxReplyBytes) return 0;  // curl ends the transfer
    reply->append(data, size * count);
    return size * count;
}

// Bulk traffic: queued behind the show's sync and output packets where the
// network (or the board's own queue) keeps them apart.
int markBulk(void*, curl_socket_t fd, curlsocktype) {
    // The return value of setsockopt is ignored: a network that refuses the mark still carries the
    // request.
    int tos = IPTOS_THROUGHPUT;
    setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
    return CURL_SOCKOPT_OK;
}

// Per-Send state shared by readBody and onProgress: the open file, the next offset to read (at),
// the offset where the body ends (end, the file's size) and the caller's progress callback.
struct Body {
    int fd = -1;
    uint64_t at = 0, end = 0;
    const std::function<bool(uint64_t)>* progress = nullptr;
    uint64_t start = 0;
};

// Fills libcurl's buffer from the file at `at` with pread, so the descriptor's own position never
// matters. Once `at` reaches `end` it returns 0, which tells libcurl the body is complete. It
// retries on EINTR and aborts the request if the file ends early or cannot be read.
size_t readBody(char* buf, size_t size, size_t count, void* arg) {
    Body* b = static_cast<Body*>(arg);
    size_t want = std::min<uint64_t>(size * count, b->end - b->at);
    if (want == 0) return 0;
    for (;;) {
        ssize_t n = pread(b->fd, buf, want, off_t(b->at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return CURL_READFUNC_ABORT;  // the local file shrank or failed
        b->at += uint64_t(n);
        return size_t(n);
    }
}

// `sent` counts only this request's body. For a resumed upload it starts from 0, not from the
// offset. A false answer from the callback aborts the transfer.
int onProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
    Body* b = static_cast<Body*>(arg);
    return (*b->progress)(uint64_t(sent)) ? 0 : 1;
}

// Polled by libcurl during a Get. A nonzero return aborts it as soon as the shared flag turns
// true.
int onCancel(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(arg)->load() ? 1 : 0;
}

}  // namespace

// A transport error takes precedence, then a non-empty string Message in a JSON object answer.
// Otherwise the status is shown alone, e.g. a 404 with a non-JSON body gives "HTTP 404".
std::string RemoteLink::Reply::Why() const {
    if (!error.empty()) return error;
    if (json.isObject() && json["Message"].isString() && !json["Message"].asString().empty())
        return json["Message"].asString();
    return "HTTP " + std::to_string(status);
}

RemoteLink::RemoteLink(std::string address, std::string token, uint16_t port)
    : address(std::move(address)), token(std::move(token)), port(port) {}

RemoteLink::~RemoteLink() {
    if (curl) curl_easy_cleanup(static_cast<CURL*>(curl));
}

// Keeps the RFC 3986 unreserved characters and writes every other byte as %XX in upper-case hex,
// byte by byte, so UTF-8 names are encoded per byte. For example "a b/c" becomes "a%20b%2Fc".
std::string RemoteLink::Escape(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// HMAC-SHA256 keyed with the token over a fixed label, the challenge and the requester's address,
// each on its own line. It returns an empty string if OpenSSL fails.
std::string RemoteLink::Proof(const std::string& token, const std::string& challenge,
                              const std::string& requester) {
    std::string text = "lyrd show copy\n" + challenge + "\n" + requester;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!HMAC(EVP_sha256(), token.data(), int(token.size()),
              reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &n))
        return "";
    return Sha256::Hex(mac, n);
}

// Reads in 256 KiB chunks with pread until `to`. A file that ends before `to` is an error, not a
// shorter hash. When from equals to, the result is the hash of empty input.
bool RemoteLink::HashRange(int fd, uint64_t from, uint64_t to, std::string& hex, std::string& error) {
    Sha256 sha;
    std::vector<char> buf(1 << 18);
    while (from < to) {
        ssize_t n = pread(fd, buf.data(), size_t(std::min<uint64_t>(buf.size(), to - from)), off_t(from));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? strerror(errno) : "the file is shorter than its size";
            return false;
        }
        sha.update(buf.data(), size_t(n));
        from += uint64_t(n);
    }
    hex = sha.hex();
    return true;
}

// Returns an empty string when OpenSSL cannot supply random bytes.
std::string RemoteLink::Challenge() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) return "";
    return Sha256::Hex(bytes, sizeof(bytes));
}

// Creates the easy handle on first use and keeps it. curl_easy_reset clears the previous request's
// options but keeps its open connections, which is how the connection survives between calls. A
// failed init returns null and is tried again on the next call.
void* RemoteLink::Handle() {
    if (!curl) curl = curl_easy_init();
    CURL* c = static_cast<CURL*>(curl);
    if (c) curl_easy_reset(c);
    return c;
}

// Takes ownership of the header list: it is freed after the transfer whether or not the request
// succeeded.
RemoteLink::Reply RemoteLink::Perform(void* handle, void* headerList) {
    CURL* c = static_cast<CURL*>(handle);
    curl_slist* headers = static_cast<curl_slist*>(headerList);
    std::string body;
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    // No signals for name-resolution timeouts, as required when libcurl runs outside the main
    // thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 3000L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "lyrd show copy");
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, markBulk);
    Reply r;
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    // A transfer that completes with an HTTP error status still returns CURLE_OK, so such a Reply
    // has a status and an empty error. Only transport failures land here, with status left at 0.
    if (rc != CURLE_OK) {
        r.error = error[0] ? error : curl_easy_strerror(rc);
        return r;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    char* local = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_LOCAL_IP, &local) == CURLE_OK && local) r.localAddress = local;
    // A body that is not JSON leaves json as a null value, so Why falls back to the status.
    if (!LoadJsonFromString(body, r.json)) r.json = Json::Value();
    return r;
}

RemoteLink::Reply RemoteLink::Get(const std::string& pathAndQuery, long timeoutMs) {
    CURL* c = static_cast<CURL*>(Handle());
    if (!c) return Reply{0, Json::Value(), "libcurl could not start a request"};
    // pathAndQuery is appended unchanged, so it must begin with "/" and already be escaped.
    std::string url = "http://" + address + ":" + std::to_string(port) + pathAndQuery;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    if (cancel) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onCancel);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel));
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    return Perform(c, nullptr);
}

RemoteLink::Reply RemoteLink::Send(const Upload& u, const std::function<bool(uint64_t)>& progress) {
    CURL* c = static_cast<CURL*>(Handle());
    if (!c) return Reply{0, Json::Value(), "libcurl could not start a request"};
    Body body;
    // From here on every return path closes this descriptor.
    body.fd = open(u.localPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (body.fd < 0) return Reply{0, Json::Value(), "cannot read " + u.localPath + ": " + strerror(errno)};
    body.at = u.offset;
    body.end = u.size;
    body.progress = &progress;
    std::string url = "http://" + address + ":" + std::to_string(port) + "/ui/api/files/" + Escape(u.folder) +
                      "/" + Escape(u.name) + "?sha256=" + u.sha256 + "&size=" + std::to_string(u.size) +
                      "&offset=" + std::to_string(u.offset);
    std::string signature;
    // A signed upload carries the token-based signature header and the hash of exactly the bytes
    // this request sends.
    if (u.sign) {
        if (token.empty()) {
            close(body.fd);
            return Reply{0, Json::Value(), "no token to sign the upload with"};
        }
        // The whole file's hash is the body's when it is sent from the start.
        std::string bodySha = u.sha256, error;
        // From offset 0 the body is the whole file and u.sha256 already names it. From any other
        // offset the remaining range is read back and hashed before sending.
        if (u.offset > 0 && !HashRange(body.fd, u.offset, u.size, bodySha, error)) {
            close(body.fd);
            return Reply{0, Json::Value(), "cannot read " + u.localPath + ": " + error};
        }
        std::map<std::string, std::string> args{
            {"sha256", u.sha256}, {"size", std::to_string(u.size)}, {"offset", std::to_string(u.offset)}};
        // The signed path uses the unescaped folder and name. The timestamp is our clock moved by
        // clockOffset, so it reads as the board's time.
        signature = CopySignature::Sign(token, "POST", "/ui/api/files/" + u.folder + "/" + u.name, args,
                                        bodySha, int64_t(time(nullptr)) + u.clockOffset, u.copyId);
    }
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(c, CURLOPT_READDATA, &body);
    // The body length is what remains after the offset, e.g. a 1000-byte file resumed at 600 sends
    // 600 bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(u.size - u.offset));
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &body);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    if (u.maxBytesPerSecond) {
        // Small writes: a burst of the copy never holds a sync packet back for long.
        curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 16384L);
        curl_easy_setopt(c, CURLOPT_MAX_SEND_SPEED_LARGE, curl_off_t(u.maxBytesPerSecond));
    } else {
        curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 262144L);
    }
    // Aborts once fewer than 1 byte per second moves for kStallSeconds.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    // The board refuses a wrong offset or a full disk before the body: let
    // it say so before anything is sent.
    curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, 3000L);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
    headers = curl_slist_append(headers, "Expect: 100-continue");
    if (!signature.empty())
        headers =
            curl_slist_append(headers, (std::string(CopySignature::kHeader) + ": " + signature).c_str());
    Reply r = Perform(c, headers);
    close(body.fd);
    return r;
}
