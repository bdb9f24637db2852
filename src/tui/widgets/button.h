#pragma once

#include <functional>
#include <string>

#include "tui/tree/widget.h"

namespace mrn::tui {

enum class ButtonVariant { Default, Primary, Success, Warning, Error };

// A push button. Enter, space or a click press it (unless disabled): it
// posts Pressed, which bubbles up to the screen and the application. The
// variant adds the class "-primary", "-success", "-warning" or "-error".
class Button : public Widget {
public:
    struct Pressed : Message {
        Button* button = nullptr;
    };

    explicit Button(std::string label = {}, ButtonVariant variant = ButtonVariant::Default);

    [[nodiscard]] const std::string& label() const { return label_; }
    void set_label(std::string label);
    [[nodiscard]] ButtonVariant variant() const { return variant_; }
    void set_variant(ButtonVariant v);
    void press();

    bool on_key(const KeyEvent& k) override;
    bool on_click(int, int) override;
    Lines render_lines(int width) override;

private:
    std::string label_;
    ButtonVariant variant_;
};

}  // namespace mrn::tui
