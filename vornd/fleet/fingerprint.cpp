// The fingerprint of this daemon's upstream, which tells the fleets of different upstreams or
// keys apart when they share a fleet name.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <functional>
#include <mutex>

#include "vornd/fleet/detail.h"

namespace vornd {

namespace {

// The settings never change in a running daemon, but tests change them: the last fingerprint is
// kept with the settings it was made from, so that /health and /metrics, which show it under the
// state lock, need no HMAC of their own.
struct FingerprintMemo {
    std::mutex mutex;
    bool made = false;
    size_t key_hash = 0;  // of the key it was made with: no second copy of the key is kept
    std::string url, fingerprint;
};
FingerprintMemo memo;

std::string compute_fingerprint();

}  // namespace

std::string fleet_fingerprint() {
    size_t key_hash = config.API_KEY ? std::hash<std::string_view>{}(*config.API_KEY) : 0;
    std::lock_guard guard(memo.mutex);
    if (!memo.made || memo.key_hash != key_hash || memo.url != config.API_URL) {
        memo.fingerprint = compute_fingerprint();
        memo.key_hash = key_hash;
        memo.url = config.API_URL;
        memo.made = true;
    }
    return memo.fingerprint;
}

namespace {

std::string compute_fingerprint() {
    // Keyed by the API key, so the fingerprint tells nothing of it; the text is the URL.
    std::string key = config.API_KEY.value_or("");
    std::string text = "vornd fleet\n" + config.API_URL;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length))
        return "";
    ::explicit_bzero(key.data(), key.size());
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < length && i < 16; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

}  // namespace

void note_foreign_fingerprint(const std::string& theirs) {
    {
        std::lock_guard guard(_lock);
        _fleet.foreign_fingerprint = theirs;
    }
    // Told once for each fingerprint seen in a row, not at every exchange.
    static std::mutex mutex;
    static std::string said;
    {
        std::lock_guard guard(mutex);
        if (said == theirs) return;
        said = theirs;
    }
    log_event(LogLevel::warning, "fleet: the fleet name \"" + config.FLEET_NAME +
                                     "\" is used by daemons of another upstream or key "
                                     "(fingerprint " +
                                     theirs + ", this daemon's " + fleet_fingerprint() +
                                     "); give each its own VORN_FLEET_NAME");
}

}  // namespace vornd
