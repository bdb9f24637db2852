#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace mrn::tui {

// Where a line of `text` (UTF-8) may be broken: the byte offsets before which
// a row may start, by the Unicode line-breaking algorithm (UAX #14, as ICU
// implements it): after spaces and hyphens, between ideographs, never before
// closing punctuation such as "，" "。" "）" "」" or after opening
// punctuation such as "（" "「". Ascending, each inside (0, text.size()).
std::vector<size_t> line_break_opportunities(std::string_view text);

// The same opportunities one at a time, for a text too long to hold them
// all (a line of megabytes): next() gives the next one, or npos after the
// last. `text` must outlive it; one at a time per thread (they share the
// thread's iterator).
class LineBreaks {
public:
    explicit LineBreaks(std::string_view text);
    ~LineBreaks();
    LineBreaks(const LineBreaks&) = delete;
    LineBreaks& operator=(const LineBreaks&) = delete;

    size_t next();

private:
    struct Icu;
    std::string_view text_;
    std::unique_ptr<Icu> icu_;  // none: after every run of spaces
    size_t at_ = 0;             // where the search without ICU goes on
};

}  // namespace mrn::tui
