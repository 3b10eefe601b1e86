// Talking to another board of the show through its HTTP API (libcurl):
// reading what it reports and storing files on it with its resumable
// upload (ResumableUpload.h).  Requests go to the board's address (never a
// name).  No request carries the token: an upload is signed under it
// (CopySignature.h) when the caller asks, which it does once the board has
// proved that it holds the same token (Proof), so neither a device that
// only pretends to be a remote nor one that listens learns it.
//
// Uploads are sent gently beside a playing show: at most maxBytesPerSecond,
// in small writes, from a socket marked as bulk traffic, and a transfer
// that moves nothing for kStallSeconds is given up (a board whose network
// went away), so the caller can resume it later.
//
// Threading: one object per thread; it keeps its connection between calls.
#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class RemoteLink {
public:
    static constexpr long kStallSeconds = 8;

    struct Reply {
        long status = 0;           // HTTP status; 0 when none came
        Json::Value json;          // the answer, when it was JSON
        std::string error;         // why no answer came ("" when one did)
        std::string localAddress;  // this board's address on the connection
        // Text for a person: the transport error, else the answer's Message.
        std::string Why() const;
    };

    // One file to send, from `offset` to its end.
    struct Upload {
        std::string folder, name, localPath, sha256;
        uint64_t size = 0;
        uint64_t offset = 0;
        uint64_t maxBytesPerSecond = 0;  // 0: no cap
        bool sign = false;               // signed under the token (CopySignature.h)
        std::string copyId;              // the board's, from its answer to the challenge
        int64_t clockOffset = 0;         // the board's clock less ours, seconds
    };

    RemoteLink(std::string address, std::string token, uint16_t port = 32322);
    ~RemoteLink();
    RemoteLink(const RemoteLink&) = delete;
    RemoteLink& operator=(const RemoteLink&) = delete;

    const std::string& Address() const { return address; }
    // A flag that, once true, ends a request under way (a shutdown).
    void SetCancel(const std::atomic<bool>* flag) { cancel = flag; }

    Reply Get(const std::string& pathAndQuery, long timeoutMs = 5000);
    // progress(bytes of the body sent so far) returning false cancels.
    Reply Send(const Upload& u, const std::function<bool(uint64_t)>& progress);

    // Percent-encoding of one path piece or query value.
    static std::string Escape(const std::string& text);
    // What a board that holds `token` answers to `challenge` from a client
    // at `requester` (the address it sees the request come from), so that
    // a board passing the challenge on to a real one gets a wrong proof.
    static std::string Proof(const std::string& token, const std::string& challenge,
                             const std::string& requester);
    // 32 random hex digits.
    static std::string Challenge();
    // SHA-256 (hex) of bytes [from, to) of a file.
    static bool HashRange(int fd, uint64_t from, uint64_t to, std::string& hex, std::string& error);

private:
    void* Handle();
    Reply Perform(void* curl, void* headers);

    const std::string address;
    const std::string token;
    const uint16_t port;
    const std::atomic<bool>* cancel = nullptr;
    void* curl = nullptr;
};
