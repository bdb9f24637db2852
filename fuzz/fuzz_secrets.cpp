// SPDX-License-Identifier: Apache-2.0
// Any text: masking never crashes, its output is never longer than three
// times the text, and no secret of the tests' samples survives when its
// sample is set between lines of the text (but where the text itself holds
// it).
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/secret_samples.h"
#include "core/secrets.h"

namespace {

size_t occurrences(std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

void require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const mrn::core::MaskedText masked = mrn::core::mask_secrets(text);
    require(masked.text.size() <= 3 * text.size());

    const auto& samples = mrn::test::secret_samples();
    const auto& sample = samples[size % samples.size()];
    const std::string_view before = text.substr(0, text.size() / 2);
    const std::string_view after = text.substr(text.size() / 2);
    const std::string embedded = std::string(before) + "\n\n" + sample.text + "\n\n" + std::string(after);
    // (The text may hold the same characters itself, outside any secret.)
    require(occurrences(mrn::core::mask_secrets(embedded).text, sample.secret) <=
            occurrences(before, sample.secret) + occurrences(after, sample.secret));
    return 0;
}
