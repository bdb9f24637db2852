/*
 * Turns keys and clicks into a Pressed message. on_key() and on_click() both go through press(),
 * which posts it by way of Widget::post_message(), so handlers run later on the loop. The variant
 * exists twice, as variant_ and as a class for the stylesheet, and set_variant() keeps the two in
 * step.
 */
#include "tui/widgets/button.h"

namespace mrn::tui {
namespace {

const char* variant_class(ButtonVariant v) {
    switch (v) {
        case ButtonVariant::Primary:
            return "-primary";
        case ButtonVariant::Success:
            return "-success";
        case ButtonVariant::Warning:
            return "-warning";
        case ButtonVariant::Error:
            return "-error";
        case ButtonVariant::Default:
            break;
    }
    return "";
}

}  // namespace

Button::Button(std::string label, ButtonVariant variant) : label_(std::move(label)), variant_(variant) {
    add_type("Button");
    set_focusable(true);
    if (variant != ButtonVariant::Default) add_class(variant_class(variant));
}

void Button::set_label(std::string label) {
    label_ = std::move(label);
    // A new label may change the width, so the frame includes layout.
    refresh(true);
}

void Button::set_variant(ButtonVariant v) {
    // The old class goes first, or the button would match two variants' rules.
    if (variant_ != ButtonVariant::Default) remove_class(variant_class(variant_));
    variant_ = v;
    if (v != ButtonVariant::Default) add_class(variant_class(v));
}

void Button::press() {
    if (disabled()) return;
    auto m = std::make_shared<Pressed>();
    m->button = this;
    post_message(m);
}

bool Button::on_key(const KeyEvent& k) {
    if (k.key == "enter" || k.key == "space") {
        press();
        // The key counts as used even when press() ignored it because the button is disabled.
        return true;
    }
    return false;
}

bool Button::on_click(int, int) {
    press();
    return true;
}

Lines Button::render_lines(int) { return plain_lines(label_); }

}  // namespace mrn::tui
