#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace mrn::core {

inline constexpr std::array<std::string_view, 4> TRUTHY_VALUES{"1", "on", "yes", "true"};
inline constexpr std::array<std::string_view, 4> FALSY_VALUES{"0", "no", "off", "false"};
inline constexpr const char* SSL_VERIFY_ENV_VAR = "MRN_SSL_VERIFY";
inline constexpr const char* SSL_SKIP_ENV_VAR = "MRN_SKIP_SSL_VERIFY";

// The single decision whether TLS certificates are checked: an explicit
// choice, else MRN_SKIP_SSL_VERIFY, else MRN_SSL_VERIFY, else true.
bool should_verify_ssl(std::optional<bool> verify_ssl = std::nullopt);

// One environment flag: true, false, or nothing when unset or unrecognised.
std::optional<bool> _parse_env_flag(const char* name);

}  // namespace mrn::core
