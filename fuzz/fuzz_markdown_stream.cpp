// SPDX-License-Identifier: Apache-2.0
// Markdown streamed into a MarkdownView in pieces must show, after every
// piece, exactly the lines of render_markdown() of the whole text so far.
// Input: the Markdown text, then (after the field mark) control bytes: the
// first two give the widths the steps alternate between, each further byte
// the length of the next piece (cycled). Without control bytes the pieces
// are 1 to 37 bytes long at 80 cells.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/fields.h"
#include "tui/testing/markdown_stream_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto fields = mrn::fuzz::split_fields(data, size, 2);
    const std::string& text = fields[0];
    const std::string& control = fields[1];
    std::vector<int> widths{80};
    std::vector<size_t> lengths;
    if (control.empty()) {
        for (size_t n = 1; n <= 37; n += 6) lengths.push_back(n);
    } else {
        widths = {1 + static_cast<unsigned char>(control[0]) % 120};
        if (control.size() > 1) widths.push_back(1 + static_cast<unsigned char>(control[1]) % 120);
        for (size_t i = 2; i < control.size(); ++i) lengths.push_back(static_cast<unsigned char>(control[i]) % 64 + 1);
        if (lengths.empty()) lengths.push_back(text.size() + 1);
    }
    std::vector<size_t> cuts;
    for (size_t at = 0, i = 0;; ++i) {
        at += lengths[i % lengths.size()];
        if (at >= text.size()) break;
        cuts.push_back(at);
    }
    if (auto mismatch = mrn::tui::markdown_stream_mismatch(text, cuts, widths)) {
        std::fprintf(stderr, "%s\n", mismatch->c_str());
        std::abort();
    }
    return 0;
}
