// How a master proves to a remote that an upload of the show copy comes
// from a board holding the show's API token, without sending the token:
// each request carries
//
//   X-Lyrd-Copy: t=<unix seconds>; n=<nonce>; b=<SHA-256 of the body, hex>; s=<HMAC>
//
// where HMAC is HMAC-SHA-256 under the token over Text() - the method, the
// decoded path, the decoded query arguments (sorted), the body's hash, the
// time, a random nonce (so a request sent twice on purpose within a second
// is not taken for a replay) and the remote's copy id (random, made when the remote's daemon
// starts, given in its answer to the proof challenge), each length-prefixed
// so no two different requests share a text.  The remote (Verifier)
// accepts a request only when the HMAC is right, the time is within
// kWindowSeconds of its clock, the same signature was not seen within the
// window (a replay), and - checked by the upload as the body arrives - the
// body has the hash signed.  A capture therefore holds no token, a replay
// is refused, and an altered method, path, query or body fails the HMAC or
// the body check.  Requests meant for another board fail on its copy id.
//
// Threading: the free functions are pure; a Verifier may be used from many
// threads (its memory of seen signatures has a lock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace CopySignature {

constexpr const char* kHeader = "X-Lyrd-Copy";
constexpr int kWindowSeconds = 60;

// The signed text.
std::string Text(const std::string& method, const std::string& path,
                 const std::map<std::string, std::string>& args, const std::string& bodySha256, int64_t time,
                 const std::string& nonce, const std::string& copyId);
// The header's value for a request (nonce: 16 hex digits; random when empty).
std::string Sign(const std::string& token, const std::string& method, const std::string& path,
                 const std::map<std::string, std::string>& args, const std::string& bodySha256, int64_t time,
                 const std::string& copyId, const std::string& nonce = "");

struct Parsed {
    int64_t time = 0;
    std::string nonce, bodySha256, mac;
};
// Reads a header's value; false when it is not one (the fields above, in
// any order, each once; hex lower-case).
bool Parse(const std::string& header, Parsed& out);

// The remote's side.
class Verifier {
public:
    using Clock = std::function<int64_t()>;  // unix seconds
    // Signatures remembered at most (each for the window); a master sends a
    // few requests a second, and only signatures that verified are kept.
    static constexpr size_t kMaxRemembered = 20000;

    // copyId: this daemon's (random when empty); clock: wall clock when unset.
    explicit Verifier(std::string copyId = "", Clock clock = nullptr);
    const std::string& CopyId() const { return copyId; }
    int64_t Now() const { return clock(); }

    // Whether the request's header is a good signature under token.  On
    // success bodySha256 is the body's hash the upload must check; on
    // failure why says what was wrong (never anything of the token).
    bool Check(const std::string& token, const std::string& method, const std::string& path,
               const std::map<std::string, std::string>& args, const std::string& header,
               std::string& bodySha256, std::string& why);

private:
    const std::string copyId;
    Clock clock;
    std::mutex lock;
    std::map<std::string, int64_t> seen;  // mac -> time it was signed at
};

}  // namespace CopySignature
