#pragma once

#include <functional>
#include <memory>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace mrn::tui {

class Widget;

// Base of every message. A message posted by a widget goes to the widget
// itself, then up through its parents to the screen, then to the
// application, until a handler calls stop().
struct Message {
    virtual ~Message() = default;
    Widget* sender = nullptr;  // valid while the message is handled
    void stop() { stopped = true; }
    bool stopped = false;
};

// Handlers by message type.
class MessageHandlers {
public:
    template <class M>
    void on(std::function<void(M&)> handler) {
        handlers_[typeid(M)].push_back([h = std::move(handler)](Message& m) { h(static_cast<M&>(m)); });
    }
    // Calls the handlers for the dynamic type of `m`; true if any ran.
    bool dispatch(Message& m) const {
        auto it = handlers_.find(typeid(m));
        if (it == handlers_.end()) return false;
        auto copy = it->second;  // a handler may add handlers
        for (auto& h : copy) {
            h(m);
            if (m.stopped) break;
        }
        return true;
    }

private:
    std::unordered_map<std::type_index, std::vector<std::function<void(Message&)>>> handlers_;
};

}  // namespace mrn::tui
