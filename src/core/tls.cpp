#include "core/tls.h"

#include "core/text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace mrn::core {

std::optional<bool> _parse_env_flag(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) {
        return std::nullopt;
    }
    const std::string value = ascii_lower(strip(raw));
    if (std::find(TRUTHY_VALUES.begin(), TRUTHY_VALUES.end(), value) != TRUTHY_VALUES.end()) {
        return true;
    }
    if (std::find(FALSY_VALUES.begin(), FALSY_VALUES.end(), value) != FALSY_VALUES.end()) {
        return false;
    }
    return std::nullopt;
}

bool should_verify_ssl(std::optional<bool> verify_ssl) {
    if (verify_ssl) {
        return *verify_ssl;
    }
    if (const auto skip = _parse_env_flag(SSL_SKIP_ENV_VAR)) {
        return !*skip;
    }
    if (const auto verify = _parse_env_flag(SSL_VERIFY_ENV_VAR)) {
        return *verify;
    }
    return true;
}

}  // namespace mrn::core
