#include "showsync/CopySignature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <ctime>

#include "common.h"
#include "showsync/FileHashCache.h"

namespace CopySignature {

namespace {

void field(std::string& out, const std::string& text) {
    out += std::to_string(text.size());
    out += ':';
    out += text;
    out += '\n';
}

std::string mac(const std::string& token, const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!HMAC(EVP_sha256(), token.data(), int(token.size()),
              reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &n))
        return "";
    return Sha256::Hex(digest, n);
}

std::string randomHex(size_t n) {
    unsigned char bytes[32];
    if (n > sizeof(bytes) || RAND_bytes(bytes, int(n)) != 1) return "";
    return Sha256::Hex(bytes, n);
}

bool hexOfLength(const std::string& text, size_t n) {
    return text.size() == n && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string randomId() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) return "";
    return Sha256::Hex(bytes, sizeof(bytes));
}

bool decimal(const std::string& text, int64_t& out) {
    if (text.empty() || text.size() > 18) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

}  // namespace

std::string Text(const std::string& method, const std::string& path,
                 const std::map<std::string, std::string>& args, const std::string& bodySha256, int64_t time,
                 const std::string& nonce, const std::string& copyId) {
    std::string out = "lyrd show copy 1\n";
    field(out, method);
    field(out, path);
    field(out, std::to_string(args.size()));
    for (const auto& a : args) {  // a std::map: sorted by name
        field(out, a.first);
        field(out, a.second);
    }
    field(out, bodySha256);
    field(out, std::to_string(time));
    field(out, nonce);
    field(out, copyId);
    return out;
}

std::string Sign(const std::string& token, const std::string& method, const std::string& path,
                 const std::map<std::string, std::string>& args, const std::string& bodySha256, int64_t time,
                 const std::string& copyId, const std::string& givenNonce) {
    std::string nonce = givenNonce.empty() ? randomHex(8) : givenNonce;
    return "t=" + std::to_string(time) + "; n=" + nonce + "; b=" + bodySha256 +
           "; s=" + mac(token, Text(method, path, args, bodySha256, time, nonce, copyId));
}

bool Parse(const std::string& header, Parsed& out) {
    if (header.size() > 300) return false;
    Parsed p;
    bool haveT = false, haveN = false, haveB = false, haveS = false;
    size_t pos = 0;
    while (pos <= header.size()) {
        size_t end = header.find(';', pos);
        std::string part = header.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? header.size() + 1 : end + 1;
        TrimWhiteSpace(part);
        if (part.size() < 2 || part[1] != '=') return false;
        std::string value = part.substr(2);
        switch (part[0]) {
            case 't':
                if (haveT || !decimal(value, p.time)) return false;
                haveT = true;
                break;
            case 'n':
                if (haveN || !hexOfLength(value, 16)) return false;
                p.nonce = value;
                haveN = true;
                break;
            case 'b':
                if (haveB || !Sha256::IsHex(value)) return false;
                p.bodySha256 = value;
                haveB = true;
                break;
            case 's':
                if (haveS || !Sha256::IsHex(value)) return false;
                p.mac = value;
                haveS = true;
                break;
            default:
                return false;
        }
    }
    if (!haveT || !haveN || !haveB || !haveS) return false;
    out = p;
    return true;
}

Verifier::Verifier(std::string id, Clock c)
    : copyId(id.empty() ? randomId() : std::move(id)),
      clock(c ? std::move(c) : Clock([] { return int64_t(::time(nullptr)); })) {}

bool Verifier::Check(const std::string& token, const std::string& method, const std::string& path,
                     const std::map<std::string, std::string>& args, const std::string& header,
                     std::string& bodySha256, std::string& why) {
    Parsed p;
    if (token.empty()) {
        why = "this board has no API token to check a signed request with";
        return false;
    }
    if (!Parse(header, p)) {
        why = std::string("the ") + kHeader + " header is not t=...; n=...; b=...; s=...";
        return false;
    }
    int64_t now = clock();
    if (p.time < now - kWindowSeconds || p.time > now + kWindowSeconds) {
        why = "the request was signed at " + std::to_string(p.time) + ", this board's clock says " +
              std::to_string(now) + " (more than " + std::to_string(kWindowSeconds) + " s apart)";
        return false;
    }
    std::string expected = mac(token, Text(method, path, args, p.bodySha256, p.time, p.nonce, copyId));
    if (expected.size() != p.mac.size() ||
        CRYPTO_memcmp(expected.data(), p.mac.data(), expected.size()) != 0) {
        why =
            "the signature does not match the request (another token, an altered request, or meant for "
            "another board)";
        return false;
    }
    std::lock_guard<std::mutex> l(lock);
    if (seen.size() >= kMaxRemembered) {
        for (auto it = seen.begin(); it != seen.end();)
            it = it->second < now - kWindowSeconds ? seen.erase(it) : std::next(it);
        if (seen.size() >= kMaxRemembered) {
            why = "too many signed requests within a minute";
            return false;
        }
    }
    if (!seen.emplace(p.mac, p.time).second) {
        why = "the same signed request was already received (a replay)";
        return false;
    }
    bodySha256 = p.bodySha256;
    return true;
}

}  // namespace CopySignature
