/*
 * Keeps one mutex-guarded list of secrets for the whole process and blanks them out of text.
 * Entries are stripped, length-checked and deduplicated on the way in; masking walks the list in
 * its stored order, then passes the result to the URL credential step. Text masked before a secret
 * was remembered is not covered by it.
 */
#include "core/known_secrets.h"

#include <sys/prctl.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/text.h"
#include "core/tls.h"

namespace mrn::core {

namespace {

struct Secrets {
    std::mutex mutex;
    std::vector<std::string> known;  // longest first: a secret inside another goes after it
};

Secrets& secrets() {
    static Secrets s;
    return s;
}

}  // namespace

void remember_secret(std::string_view secret) {
    const std::string_view bare = strip(secret);
    if (bare.size() < kMinSecretLength) {
        return;
    }
    Secrets& s = secrets();
    const std::lock_guard lock(s.mutex);
    if (std::find(s.known.begin(), s.known.end(), bare) != s.known.end()) {
        return;
    }
    s.known.emplace_back(bare);
    // With "abcdefgh" and "abcdefgh-12" known, replacing the shorter first would leave "-12"
    // readable.
    std::stable_sort(s.known.begin(), s.known.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string mask_known_secrets(std::string_view text) {
    std::string out(text);
    {
        Secrets& s = secrets();
        const std::lock_guard lock(s.mutex);
        for (const auto& secret : s.known) {
            // Resuming after the three asterisks keeps the loop finite even for a secret made of
            // asterisks.
            for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3)) {
                out.replace(at, secret.size(), "***");
            }
        }
    }
    return mask_url_credentials(out);
}

void forget_secrets() {
    Secrets& s = secrets();
    const std::lock_guard lock(s.mutex);
    s.known.clear();
}

bool forbid_core_dumps() {
    if (const auto allowed = _parse_env_flag(kCoreDumpsEnvVar); allowed && *allowed) {
        return false;
    }
    return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

}  // namespace mrn::core
