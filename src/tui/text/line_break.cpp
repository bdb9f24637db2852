#include "tui/text/line_break.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <memory>

namespace mrn::tui {
namespace {

// One line iterator per thread: making one reads the rules, using one is not
// thread-safe.
icu::BreakIterator* line_iterator() {
    thread_local const std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createLineInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) it.reset();
        return it;
    }();
    return iterator.get();
}

// Without ICU's data: after every run of spaces.
std::vector<size_t> after_spaces(std::string_view text) {
    std::vector<size_t> out;
    for (size_t i = 1; i < text.size(); ++i)
        if (text[i - 1] == ' ' && text[i] != ' ') out.push_back(i);
    return out;
}

}  // namespace

std::vector<size_t> line_break_opportunities(std::string_view text) {
    icu::BreakIterator* it = line_iterator();
    if (it == nullptr) return after_spaces(text);
    std::vector<size_t> out;
    if (text.empty()) return out;
    UErrorCode status = U_ZERO_ERROR;
    UText ut = UTEXT_INITIALIZER;
    utext_openUTF8(&ut, text.data(), static_cast<int64_t>(text.size()), &status);
    it->setText(&ut, status);
    if (U_FAILURE(status)) {
        utext_close(&ut);
        return after_spaces(text);
    }
    for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) {
        if (b > 0 && static_cast<size_t>(b) < text.size()) out.push_back(static_cast<size_t>(b));
    }
    utext_close(&ut);
    return out;
}

}  // namespace mrn::tui
