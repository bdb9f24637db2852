// SPDX-License-Identifier: Apache-2.0
// Terminal input bytes: the decoder takes anything, and the events do not
// depend on how the bytes were split into reads (a sequence cut anywhere
// waits for its rest). The first byte chooses the piece length.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tui/terminal/input_decoder.h"

namespace {

using namespace mrn::tui;

std::vector<InputEvent> decode(std::string_view bytes, size_t piece) {
    InputDecoder decoder;
    std::vector<InputEvent> events;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        auto more = decoder.feed(bytes.substr(at, piece));
        events.insert(events.end(), more.begin(), more.end());
    }
    auto rest = decoder.flush();
    events.insert(events.end(), rest.begin(), rest.end());
    if (decoder.pending()) {
        std::fprintf(stderr, "bytes still pending after flush()\n");
        std::abort();
    }
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t piece = data[0] % 16 + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto whole = decode(bytes, bytes.size() + 1);
    const auto split = decode(bytes, piece);
    if (whole != split) {
        std::fprintf(stderr, "%zu events from one read, %zu from reads of %zu bytes\n", whole.size(), split.size(),
                     piece);
        std::abort();
    }
    return 0;
}
