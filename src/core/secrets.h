#pragma once

// Secrets in a text that is about to leave the machine (a failed command's
// output, a file shown by a program): one table of named rules, each a
// regular expression of RE2 (matched in linear time, so no text can make
// masking slow), compiled once. A masked secret keeps the shape of what held
// it (`password=***`, `ghp_***`, a private key's BEGIN and END lines), so
// that a model can still reason about the text.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mrn::core {

// What stands in for a masked secret.
inline constexpr std::string_view MASK = "***";

struct SecretRule {
    // For the logs and the tests ("pem-private-key").
    std::string_view name;
    // For the user ("OpenAI 密钥").
    std::string_view label;
};

// The rules, in the order in which they are applied.
[[nodiscard]] std::span<const SecretRule> secret_rules();

// The name of the rule that masks the literal secrets passed to
// mask_secrets() (the keys of the configuration itself).
inline constexpr std::string_view CONFIGURED_KEY_RULE = "configured-key";

struct MaskedText {
    std::string text;
    // How many secrets each rule masked, in the order of the table (the
    // configured keys first); rules that masked nothing are left out.
    std::vector<std::pair<std::string_view, size_t>> counts;

    [[nodiscard]] size_t total() const;
    // The labels of the rules that masked something, joined with "、".
    [[nodiscard]] std::string labels() const;
    // "rule=count rule=count" for the log.
    [[nodiscard]] std::string summary() const;
};

// `text` with every secret that a rule finds masked, and every occurrence of
// one of `literals` (of at least 4 bytes) masked as a whole. The result is
// never longer than three times `text`.
[[nodiscard]] MaskedText mask_secrets(std::string_view text, std::span<const std::string> literals = {});

// Only the occurrences of `literals` masked (the rules are not applied).
[[nodiscard]] MaskedText mask_literals(std::string_view text, std::span<const std::string> literals);

}  // namespace mrn::core
