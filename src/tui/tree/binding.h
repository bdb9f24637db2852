#pragma once

#include <functional>
#include <string>
#include <vector>

namespace mrn::tui {

// A key binding. `keys` may list several keys separated by commas
// ("up,k"). The footer shows `description` when `show` is set and the
// condition (if any) holds. Priority bindings run before any widget sees
// the key.
struct Binding {
    std::string keys;
    std::string description;
    std::function<void()> action;
    bool show = true;
    bool priority = false;
    std::function<bool()> condition;
    std::string key_display;  // footer text for the key; derived when empty

    [[nodiscard]] bool matches(const std::string& key) const;
    [[nodiscard]] bool active() const { return !condition || condition(); }
    [[nodiscard]] std::string display_key() const;
};

class BindingSet {
public:
    void add(Binding b) { bindings_.push_back(std::move(b)); }
    void clear() { bindings_.clear(); }
    // The first active binding for `key` (priority ones when `priority`).
    [[nodiscard]] const Binding* find(const std::string& key, bool priority) const;
    [[nodiscard]] const std::vector<Binding>& all() const { return bindings_; }

private:
    std::vector<Binding> bindings_;
};

}  // namespace mrn::tui
