#pragma once

#include <vterm.h>

#include <string>

#include "tui/render/cell_buffer.h"

namespace mrn::tui::test {

// A libvterm screen that the renderer's output is fed into, so tests can
// check what a real terminal would show.
class VtermScreen {
public:
    VtermScreen(int width, int height);
    ~VtermScreen();
    VtermScreen(const VtermScreen&) = delete;
    VtermScreen& operator=(const VtermScreen&) = delete;

    void write(const std::string& bytes);
    void resize(int width, int height);
    [[nodiscard]] std::string text_at(int x, int y) const;
    [[nodiscard]] VTermScreenCell cell(int x, int y) const;

    // Empty when every cell matches `buffer` (text, width, bold, italic,
    // underline, reverse, strike and indexed colours); otherwise the first
    // difference.
    [[nodiscard]] std::string compare(const CellBuffer& buffer) const;

private:
    VTerm* vt_;
    VTermScreen* screen_;
    int width_;
    int height_;
};

}  // namespace mrn::tui::test
