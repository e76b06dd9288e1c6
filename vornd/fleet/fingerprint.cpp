// The fingerprint of this daemon's upstream, which tells the fleets of different upstreams or
// keys apart when they share a fleet name.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <mutex>

#include "vornd/fleet/detail.h"

namespace vornd {

std::string fleet_fingerprint() {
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

void note_foreign_fingerprint(const std::string& theirs) {
    {
        std::lock_guard guard(_lock);
        _state.fleet_foreign_fingerprint = theirs;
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
