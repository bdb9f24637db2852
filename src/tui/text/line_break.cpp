/*
 * Feeds UTF-8 text to ICU's line iterator and passes on the byte offsets before which a row may
 * start. LineBreaks binds the thread's shared iterator to its text, so a second one made on that
 * thread takes the iterator away from the first. If the setup fails, next() searches for spaces
 * itself.
 */
#include "tui/text/line_break.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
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

}  // namespace

// `it` is borrowed from the thread and outlives this; only the UText is closed here.
struct LineBreaks::Icu {
    icu::BreakIterator* it = nullptr;
    UText text = UTEXT_INITIALIZER;
    ~Icu() { utext_close(&text); }
};

LineBreaks::LineBreaks(std::string_view text) : text_(text) {
    icu::BreakIterator* it = line_iterator();
    if (it == nullptr || text.empty()) return;
    auto icu = std::make_unique<Icu>();
    UErrorCode status = U_ZERO_ERROR;
    utext_openUTF8(&icu->text, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_SUCCESS(status)) it->setText(&icu->text, status);
    if (U_FAILURE(status)) return;  // (after every run of spaces)
    icu->it = it;
    icu_ = std::move(icu);
}

LineBreaks::~LineBreaks() = default;

size_t LineBreaks::next() {
    if (icu_) {
        for (int32_t b = icu_->it->next(); b != icu::BreakIterator::DONE; b = icu_->it->next()) {
            // ICU reports the end of the text as a boundary too. "ab cd" gives 3 and 5, and 5 is
            // skipped as it starts no row.
            if (b > 0 && static_cast<size_t>(b) < text_.size()) return static_cast<size_t>(b);
        }
        return std::string_view::npos;
    }
    // Without ICU's data: after every run of spaces.
    for (at_ = std::max<size_t>(at_, 1); at_ < text_.size(); ++at_) {
        // In "a  b" only offset 3 passes, with a space before it and none at it.
        if (text_[at_ - 1] == ' ' && text_[at_] != ' ') return at_++;
    }
    return std::string_view::npos;
}

std::vector<size_t> line_break_opportunities(std::string_view text) {
    std::vector<size_t> out;
    LineBreaks breaks(text);
    for (size_t b = breaks.next(); b != std::string_view::npos; b = breaks.next()) out.push_back(b);
    return out;
}

}  // namespace mrn::tui
